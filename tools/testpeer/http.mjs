// HTTP/1.1 over "/libp2p-http" with Node's own http module: one libp2p
// stream per exchange, the same way the service's proxies talk to agents.
import http from 'node:http'
import { createHash } from 'node:crypto'
import { streamToDuplex } from './duplex.mjs'
import { patternBytes } from './pattern.mjs'

export const LIBP2P_HTTP = '/libp2p-http'

// Routes:
//   GET  /hello               small text, echoes the Host header it saw
//   POST /echo                the request body back
//   POST /upload              {"length", "sha256"} of the request body
//   GET  /download?size=&seed= size pattern bytes (see pattern.mjs)
export function createHttpServer () {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    try {
      if (req.method === 'GET' && url.pathname === '/hello') {
        res.writeHead(200, { 'content-type': 'text/plain', 'x-seen-host': req.headers.host ?? '' })
        res.end('hello from js-libp2p')
      } else if (req.method === 'POST' && url.pathname === '/echo') {
        res.writeHead(200, { 'content-type': req.headers['content-type'] ?? 'application/octet-stream' })
        req.pipe(res)
      } else if (req.method === 'POST' && url.pathname === '/upload') {
        const hash = createHash('sha256')
        let length = 0
        for await (const chunk of req) { length += chunk.length; hash.update(chunk) }
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ length, sha256: hash.digest('hex') }))
      } else if (req.method === 'GET' && url.pathname === '/download') {
        const size = Number(url.searchParams.get('size') ?? '0')
        const body = patternBytes(size, Number(url.searchParams.get('seed') ?? '1'))
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(size) })
        res.end(body)
      } else {
        res.writeHead(404, { 'content-type': 'text/plain' })
        res.end('not found')
      }
    } catch (err) {
      res.destroy(err)
    }
  })
  // The client may half-close after its request; keep answering it.
  server.httpAllowHalfOpen = true
  return server
}

export function serveStream (server, stream, connection) {
  server.emit('connection', streamToDuplex(stream, { remoteAddress: connection.remotePeer.toString() }))
}

// One exchange on a fresh stream. body: a Buffer or undefined.
export function request (stream, { method = 'GET', path = '/', host, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const duplex = streamToDuplex(stream)
    const req = http.request({
      method,
      path,
      headers: { host, ...headers, ...(body ? { 'content-length': String(body.length) } : {}) },
      createConnection: () => duplex
    }, (res) => {
      const hash = createHash('sha256')
      const parts = []
      let length = 0
      res.on('data', (chunk) => {
        length += chunk.length
        hash.update(chunk)
        if (length <= 4096) parts.push(chunk)
      })
      res.on('end', () => {
        duplex.destroy()
        resolve({
          status: res.statusCode,
          headers: res.headers,
          length,
          sha256: hash.digest('hex'),
          text: length <= 4096 ? Buffer.concat(parts).toString('utf8') : undefined
        })
      })
      res.on('error', reject)
    })
    req.on('error', reject)
    req.end(body)
  })
}
