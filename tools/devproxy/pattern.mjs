// Deterministic test bytes: xorshift32 words written little-endian. The C++
// tests generate the same sequence to check transfers without shipping data.
export function patternBytes (size, seed = 1) {
  const out = Buffer.allocUnsafe(size)
  let x = (seed >>> 0) || 1
  let i = 0
  for (; i + 4 <= size; i += 4) {
    x ^= x << 13; x >>>= 0
    x ^= x >>> 17
    x ^= x << 5; x >>>= 0
    out.writeUInt32LE(x, i)
  }
  if (i < size) {
    x ^= x << 13; x >>>= 0
    x ^= x >>> 17
    x ^= x << 5; x >>>= 0
    for (let k = 0; i < size; i++, k++) out[i] = (x >>> (8 * k)) & 0xff
  }
  return out
}
