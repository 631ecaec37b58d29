// Small helpers shared by the proxy's HTTP surfaces.
import { isIP } from 'node:net'

export class HttpError extends Error {
  constructor (status, message) {
    super(message)
    this.status = status
  }
}

// Reads a request body up to limit bytes; a larger body is refused.
export async function readBody (req, limit) {
  const parts = []
  let length = 0
  for await (const chunk of req) {
    length += chunk.length
    if (length > limit) throw new HttpError(413, `body larger than ${limit} bytes`)
    parts.push(chunk)
  }
  return Buffer.concat(parts)
}

export function sendJson (res, status, value, headers = {}) {
  const body = JSON.stringify(value)
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': String(Buffer.byteLength(body)), ...headers })
  res.end(body)
}

export function sendText (res, status, text, headers = {}) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': String(Buffer.byteLength(text)), ...headers })
  res.end(text)
}

export function delay (ms) {
  return ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve()
}

// Hop-by-hop headers never cross a proxy (RFC 9110, 7.6.1).
const HOP_BY_HOP = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'te', 'trailer', 'upgrade', 'proxy-authorization', 'proxy-authenticate'])

export function endToEndHeaders (headers, drop = []) {
  const dropped = new Set(drop.map((h) => h.toLowerCase()))
  for (const name of (headers.connection ?? '').split(',')) dropped.add(name.trim().toLowerCase())
  const out = {}
  for (const [k, v] of Object.entries(headers)) {
    if (HOP_BY_HOP.has(k) || dropped.has(k)) continue
    out[k] = v
  }
  return out
}

export function isLoopbackHost (hostname) {
  const h = hostname.replace(/^\[|\]$/g, '').toLowerCase()
  if (h === 'localhost' || h.endsWith('.localhost')) return true
  if (isIP(h) === 4) return h.startsWith('127.')
  if (isIP(h) === 6) return h === '::1' || /^::ffff:127\./.test(h)
  return false
}

// The caller's address as the service would put into X-Real-IP.
export function callerAddress (socket) {
  const a = socket.remoteAddress ?? ''
  return a.startsWith('::ffff:') ? a.slice(7) : a
}
