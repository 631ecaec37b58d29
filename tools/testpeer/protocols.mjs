// Stream protocols of the test peer: /perf/1.0.0 both sides, and a few
// small protocols that let a test observe stream semantics (echo with
// half-close, resets in both directions).
import { createHash } from 'node:crypto'

export const PERF = '/perf/1.0.0'
export const ECHO = '/norvane-test/echo/1.0.0'
// The handler reads one chunk and then resets the stream.
export const RESET_ME = '/norvane-test/reset/1.0.0'

const CHUNK = 64 * 1024
const ZEROS = new Uint8Array(CHUNK)

function toBytes (data) {
  return data instanceof Uint8Array ? data : data.subarray()
}

// Sends len bytes (or the given buffer) honouring backpressure.
export async function sendAll (stream, buf) {
  for (let off = 0; off < buf.byteLength; off += CHUNK) {
    if (!stream.send(buf.subarray(off, Math.min(off + CHUNK, buf.byteLength)))) {
      await stream.onDrain()
    }
  }
}

async function sendZeros (stream, len) {
  let left = len
  while (left > 0n) {
    const n = left > BigInt(CHUNK) ? CHUNK : Number(left)
    if (!stream.send(ZEROS.subarray(0, n))) await stream.onDrain()
    left -= BigInt(n)
  }
}

// Reads until the remote closes its write side; returns the count and hash.
export async function drain (stream, { keep = false } = {}) {
  const hash = createHash('sha256')
  const parts = []
  let length = 0
  for await (const chunk of stream) {
    const bytes = toBytes(chunk)
    length += bytes.byteLength
    hash.update(bytes)
    if (keep) parts.push(Buffer.from(bytes))
  }
  return { length, sha256: hash.digest('hex'), data: keep ? Buffer.concat(parts) : undefined }
}

export async function perfServer (stream) {
  let header = Buffer.alloc(0)
  let uploaded = 0
  for await (const chunk of stream) {
    const bytes = toBytes(chunk)
    if (header.length < 8) {
      const need = 8 - header.length
      header = Buffer.concat([header, Buffer.from(bytes.subarray(0, need))])
      uploaded += Math.max(0, bytes.byteLength - need)
    } else {
      uploaded += bytes.byteLength
    }
  }
  if (header.length < 8) {
    stream.abort(new Error('perf: short header'))
    return
  }
  await sendZeros(stream, header.readBigUInt64BE(0))
  await stream.close()
  return uploaded
}

export async function perfClient (stream, upload, download) {
  const start = process.hrtime.bigint()
  const header = Buffer.alloc(8)
  header.writeBigUInt64BE(BigInt(download))
  stream.send(header)
  await sendZeros(stream, BigInt(upload))
  await stream.close()
  const uploadDone = process.hrtime.bigint()
  let received = 0
  for await (const chunk of stream) received += toBytes(chunk).byteLength
  const end = process.hrtime.bigint()
  if (received !== download) throw new Error(`perf: received ${received} bytes, expected ${download}`)
  return {
    upload,
    download: received,
    uploadSeconds: Number(uploadDone - start) / 1e9,
    seconds: Number(end - start) / 1e9
  }
}

export async function echoServer (stream, report) {
  let bytes = 0
  try {
    for await (const chunk of stream) {
      const data = toBytes(chunk)
      bytes += data.byteLength
      if (!stream.send(data)) await stream.onDrain()
    }
    await stream.close()
    report({ event: 'echo:done', bytes })
  } catch (err) {
    report({ event: 'echo:error', bytes, error: err.message, name: err.name })
  }
}

export async function resetMeServer (stream, report) {
  for await (const chunk of stream) {
    report({ event: 'reset-me:resetting', bytes: toBytes(chunk).byteLength })
    stream.abort(new Error('reset by the test peer on purpose'))
    return
  }
}
