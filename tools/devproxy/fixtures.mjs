// Loopback stand-ins for what the agent reaches on the internet: files to
// fetch (with redirects, cut-short bodies and large error bodies), a
// DNS-over-HTTPS resolver, the published version file, an error-report
// (Sentry envelope) sink and the bandwidth report endpoint. Reachable as
// 127.0.0.1:F and, where the machine has IPv6 loopback, as localhost:F.
import http from 'node:http'
import { createReadStream, statSync } from 'node:fs'
import { resolve, sep } from 'node:path'
import { gunzipSync, inflateSync } from 'node:zlib'
import { isIP } from 'node:net'
import { createHash } from 'node:crypto'
import dnsPacket from 'dns-packet'
import { patternBytes } from './pattern.mjs'
import { HttpError, readBody, sendJson, sendText, isLoopbackHost } from './util.mjs'

const SIZE_LIMIT = 1024 * 1024 * 1024
const REPORT_LIMIT = 16 * 1024 * 1024

function parseSize (text, what) {
  const n = Number(text)
  if (!Number.isInteger(n) || n < 0 || n > SIZE_LIMIT) throw new HttpError(400, `${what}: a byte count up to ${SIZE_LIMIT}`)
  return n
}

export function parseDohRecords (list) {
  const table = new Map()
  for (const item of list) {
    const eq = item.indexOf('=')
    const name = item.slice(0, eq).toLowerCase().replace(/\.$/, '')
    const addr = item.slice(eq + 1)
    if (eq <= 0 || isIP(addr) === 0) throw new Error(`--doh-record ${item}: expected NAME=ADDRESS`)
    if (!table.has(name)) table.set(name, [])
    table.get(name).push(addr)
  }
  return table
}

// RFC 8484: GET with ?dns=<base64url> or POST application/dns-message.
function answerDns (table, query) {
  const answers = []
  let found = false
  for (const q of query.questions ?? []) {
    const addrs = table.get(q.name.toLowerCase().replace(/\.$/, '')) ?? []
    if (addrs.length > 0) found = true
    for (const a of addrs) {
      const type = isIP(a) === 4 ? 'A' : 'AAAA'
      if (q.type === type) answers.push({ type, class: 'IN', name: q.name, ttl: 60, data: a })
    }
  }
  return dnsPacket.encode({
    id: query.id,
    type: 'response',
    flags: dnsPacket.RECURSION_DESIRED | dnsPacket.RECURSION_AVAILABLE | (found ? 0 : 3), // rcode 3: NXDOMAIN
    questions: query.questions,
    answers
  })
}

// A Sentry envelope: a header line, then items (header line, payload of
// `length` bytes or up to the next line feed).
export function parseEnvelope (buf) {
  let off = 0
  const line = () => {
    let end = buf.indexOf(0x0a, off)
    if (end < 0) end = buf.length
    const out = buf.subarray(off, end)
    off = end + 1
    return out
  }
  const header = JSON.parse(line().toString('utf8'))
  const items = []
  while (off < buf.length) {
    const raw = line()
    if (raw.length === 0) continue
    const ih = JSON.parse(raw.toString('utf8'))
    let payload
    if (Number.isInteger(ih.length)) {
      payload = buf.subarray(off, off + ih.length)
      off += ih.length + 1
    } else {
      payload = line()
    }
    let json
    try { json = JSON.parse(payload.toString('utf8')) } catch { json = undefined }
    items.push({ type: ih.type, length: payload.length, payload: json })
  }
  return { header, items }
}

function decodeBody (req, body) {
  const enc = (req.headers['content-encoding'] ?? '').toLowerCase()
  if (enc === 'gzip') return gunzipSync(body, { maxOutputLength: REPORT_LIMIT })
  if (enc === 'deflate') return inflateSync(body, { maxOutputLength: REPORT_LIMIT })
  return body
}

export async function createFixtures (state, opts) {
  const table = parseDohRecords(opts.dohRecords)
  const staticRoot = opts.staticDir ? resolve(opts.staticDir) : undefined
  const received = { sentry: [], bandwidth: [] }
  state.faults.bandwidth = { status: 201 }

  async function route (req, res, url) {
    const p = url.pathname
    let m
    if (req.method === 'GET' && p === '/_received') return sendJson(res, 200, received)
    if ((req.method === 'GET' || req.method === 'HEAD') && p.startsWith('/static/')) {
      if (!staticRoot) throw new HttpError(404, 'start the proxy with --static-dir to serve files')
      const file = resolve(staticRoot, '.' + decodeURIComponent(p.slice('/static'.length)))
      if (file !== staticRoot && !file.startsWith(staticRoot + sep)) throw new HttpError(403, 'outside the static folder')
      let st
      try { st = statSync(file) } catch { throw new HttpError(404, 'no such file') }
      if (!st.isFile()) throw new HttpError(404, 'not a file')
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(st.size) })
      if (req.method === 'HEAD') return res.end()
      return createReadStream(file).pipe(res)
    }
    if (p === '/echo') {
      const body = await readBody(req, REPORT_LIMIT)
      return sendJson(res, 200, { method: req.method, url: req.url, headers: req.headers, length: body.length, sha256: createHash('sha256').update(body).digest('hex') })
    }
    if ((m = /^\/bytes\/(\d+)$/.exec(p))) {
      const size = parseSize(m[1], 'size')
      const body = patternBytes(size, Number(url.searchParams.get('seed') ?? '1'))
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(size) })
      return res.end(req.method === 'HEAD' ? undefined : body)
    }
    if (p === '/redirect') {
      const to = url.searchParams.get('to') ?? '/'
      const status = Number(url.searchParams.get('status') ?? '302')
      if (!to.startsWith('/')) {
        let target
        try { target = new URL(to) } catch { throw new HttpError(400, 'to: a path or a URL') }
        if (!isLoopbackHost(target.hostname)) throw new HttpError(400, 'redirects stay on loopback')
      }
      if (![301, 302, 303, 307, 308].includes(status)) throw new HttpError(400, 'status: a redirect status')
      res.writeHead(status, { location: to, 'content-length': '0' })
      return res.end()
    }
    if ((m = /^\/redirects\/(\d+)$/.exec(p))) {
      const n = Number(m[1])
      if (n === 0) return sendText(res, 200, 'redirects done')
      res.writeHead(302, { location: `/redirects/${n - 1}${url.search}`, 'content-length': '0' })
      return res.end()
    }
    if ((m = /^\/truncated\/(\d+)$/.exec(p))) {
      const declared = parseSize(m[1], 'declared size')
      const send = Math.min(parseSize(url.searchParams.get('send') ?? String(Math.floor(declared / 2)), 'send'), declared)
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(declared) })
      res.write(patternBytes(send, 1), () => res.socket?.destroy())
      return
    }
    if ((m = /^\/error\/(\d{3})$/.exec(p))) {
      const size = parseSize(url.searchParams.get('size') ?? '0', 'size')
      const body = Buffer.alloc(size, 'e')
      res.writeHead(Number(m[1]), { 'content-type': 'text/plain', 'content-length': String(size) })
      return res.end(body)
    }
    if (req.method === 'GET' && (p === '/version.txt' || p.endsWith('/latest/version.txt'))) {
      return sendText(res, 200, opts.latestVersion + '\n')
    }
    if (p === '/dns-query') {
      let wire
      if (req.method === 'GET') wire = Buffer.from(url.searchParams.get('dns') ?? '', 'base64url')
      else if (req.method === 'POST') wire = await readBody(req, 65535)
      else throw new HttpError(405, 'GET or POST')
      let query
      try { query = dnsPacket.decode(wire) } catch (err) { throw new HttpError(400, `not a DNS message: ${err.message}`) }
      const answer = answerDns(table, query)
      state.emit({ event: 'doh', questions: (query.questions ?? []).map((q) => `${q.name} ${q.type}`) })
      res.writeHead(200, { 'content-type': 'application/dns-message', 'content-length': String(answer.length) })
      return res.end(answer)
    }
    if (req.method === 'POST' && (m = /^\/api\/(\d+)\/(envelope|store)\/?$/.exec(p))) {
      const body = decodeBody(req, await readBody(req, REPORT_LIMIT))
      let report
      try {
        report = m[2] === 'envelope' ? parseEnvelope(body) : { header: {}, items: [{ type: 'event', length: body.length, payload: JSON.parse(body.toString('utf8')) }] }
      } catch (err) {
        throw new HttpError(400, `malformed ${m[2]}: ${err.message}`)
      }
      // The auth header carries the report key; it is not recorded.
      received.sentry.push({ project: m[1], ...report })
      state.emit({ event: 'sentry', project: m[1], eventId: report.header.event_id ?? report.items[0]?.payload?.event_id, items: report.items.map((i) => i.type) })
      return sendJson(res, 200, { id: report.header.event_id ?? '' })
    }
    if (req.method === 'POST' && p === '/api/rest/v1/sync_bandwidth_snapshots/create_batch') {
      let body
      try { body = JSON.parse((await readBody(req, REPORT_LIMIT)).toString('utf8')) } catch (err) { throw new HttpError(400, `not JSON: ${err.message}`) }
      const list = body?.sync_bandwidth_snapshots
      const sound = Array.isArray(list) && list.every((r) => Number.isInteger(r?.remote_server_id) && Number.isInteger(r?.sync_bytes_sent) && Number.isInteger(r?.sync_bytes_received))
      if (!sound) throw new HttpError(400, 'expected {"sync_bandwidth_snapshots": [{remote_server_id, sync_bytes_sent, sync_bytes_received}]}')
      if (!/^[A-Za-z0-9]{21}$/.test(req.headers['x-hobrin-auth'] ?? '')) throw new HttpError(401, 'X-Hobrin-Auth must hold the 21-character report key')
      const status = state.faults.bandwidth.status
      if (status === 201) received.bandwidth.push(...list)
      state.emit({ event: 'bandwidth', status, records: list })
      return sendJson(res, status, { count: list.length })
    }
    throw new HttpError(404, `no fixture at ${p}`)
  }

  const handler = async (req, res) => {
    const url = new URL(req.url, 'http://fixtures')
    res.on('finish', () => state.emit({ event: 'fixture', method: req.method, path: url.pathname, status: res.statusCode }))
    try {
      await route(req, res, url)
    } catch (err) {
      if (res.headersSent) res.destroy()
      else sendJson(res, err.status ?? 500, { error: err.message })
    }
  }
  const v4 = http.createServer(handler)
  const port = await new Promise((resolve, reject) => {
    v4.once('error', reject)
    v4.listen(opts.fixturesPort, '127.0.0.1', () => resolve(v4.address().port))
  })
  // Same port on ::1, so "localhost" reaches the fixtures whichever way it resolves.
  const v6 = http.createServer(handler)
  await new Promise((resolve) => {
    v6.once('error', () => resolve())
    v6.listen(port, '::1', () => resolve())
  })
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    close () { v4.close(); v6.close() }
  }
}
