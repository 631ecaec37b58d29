// Test scaffolding: the devproxy as a child process followed through its
// JSON-line events, and a stand-in agent on js-libp2p that dials it,
// registers with its own signature code and answers forwarded requests.
import '../polyfill.mjs'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createHash, createPrivateKey, sign } from 'node:crypto'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { mkdtempSync, writeFileSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import http from 'node:http'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { streamToDuplex } from '../duplex.mjs'
import { patternBytes } from '../pattern.mjs'

export const DIR = dirname(dirname(fileURLToPath(import.meta.url)))
export const REPO = join(DIR, '..', '..')
// The agent key of the configuration tests: an OpenSSH key whose seed is 32 bytes of 0x07.
export const AGENT_KEY_FILE = join(REPO, 'tests', 'config', 'testdata', 'ed25519_seed07_openssh.key')
export const AGENT_SEED = Buffer.alloc(32, 7)
export const SEED7_PEER = '12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7'
export const PROXY_SEED_HEX = '11'.repeat(32)

export function tempDir () {
  return mkdtempSync(join(tmpdir(), 'devproxy-test-'))
}

// An agent configuration file in TOML, as the installer writes it.
export function writeAgentConfig (dir, id = 4242) {
  const path = join(dir, 'agent.toml')
  const key = readFileSync(AGENT_KEY_FILE, 'utf8')
  writeFileSync(path, `id = ${id}\nroot = '/srv/files'\npermission_set = 'read_write'\nsubdomain = 'dev'\nprivate_key = '''\n${key}'''\n`, { mode: 0o600 })
  return path
}

class Events {
  constructor (stream) {
    this.seen = []
    this.waiters = []
    createInterface({ input: stream }).on('line', (line) => {
      let ev
      try { ev = JSON.parse(line) } catch { return }
      this.seen.push(ev)
      this.waiters = this.waiters.filter((w) => {
        if (!w.pred(ev)) return true
        w.resolve(ev)
        return false
      })
    })
  }

  // Resolves with the first event (already seen or to come) matching pred.
  wait (pred, what = 'event') {
    const hit = this.seen.find(pred)
    if (hit) return Promise.resolve(hit)
    return new Promise((resolve, reject) => {
      this.waiters.push({ pred, resolve, reject, what })
    })
  }

  // Only events after this point.
  next (pred, what) {
    const from = this.seen.length
    return this.wait((ev) => this.seen.indexOf(ev) >= from && pred(ev), what)
  }
}

export async function startProxy (args = []) {
  const child = spawn(process.execPath, [join(DIR, 'main.mjs'), '--seed', PROXY_SEED_HEX,
    '--listen', '/ip4/127.0.0.1/tcp/0', '--public-port', '0', '--internal-port', '0', '--fixtures-port', '0', ...args],
  { stdio: ['ignore', 'pipe', 'inherit'] })
  const events = new Events(child.stdout)
  child.on('exit', () => {
    for (const w of events.waiters) w.reject(new Error(`devproxy exited while waiting for ${w.what}`))
    events.waiters = []
  })
  const ready = await events.wait((e) => e.event === 'listening' || e.event === 'fatal', 'listening')
  if (ready.event === 'fatal') throw new Error(`devproxy failed: ${ready.error}`)
  return {
    child,
    events,
    info: ready,
    addr: ready.addrs.find((a) => a.includes('/tcp/')),
    async stop () {
      if (child.exitCode !== null) return
      const done = new Promise((resolve) => child.on('exit', resolve))
      child.kill('SIGTERM')
      await done
    }
  }
}

// Plain HTTP to a front door or fixture. body: Buffer or undefined.
export function fetchRaw (url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { ...headers, ...(body ? { 'content-length': String(body.length) } : {}) }, agent: false }, (res) => {
      const parts = []
      res.on('data', (c) => parts.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }))
      res.on('error', reject)
      res.on('aborted', () => reject(Object.assign(new Error('response aborted'), { partial: Buffer.concat(parts) })))
    })
    req.on('error', reject)
    req.end(body)
  })
}

export async function postJson (url, value) {
  const r = await fetchRaw(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: Buffer.from(JSON.stringify(value)) })
  return { ...r, json: r.body.length ? JSON.parse(r.body.toString('utf8')) : undefined }
}

function sha256 (buf) { return createHash('sha256').update(buf).digest('hex') }

// Answers what the proxy forwards: records each request and replies by path.
//   /downloads/big?size=N  N pattern bytes
//   /downloads/cut         declares 1000 bytes, sends 100, resets
//   anything else          JSON echo {method, url, headers, length, sha256}
function agentHttpServer (seen) {
  const server = http.createServer(async (req, res) => {
    const parts = []
    for await (const c of req) parts.push(c)
    const body = Buffer.concat(parts)
    const rec = { method: req.method, url: req.url, headers: req.headers, length: body.length, sha256: sha256(body), body }
    seen.push(rec)
    const url = new URL(req.url, 'http://agent')
    if (url.pathname === '/downloads/big') {
      const size = Number(url.searchParams.get('size'))
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(size) })
      res.end(patternBytes(size, 3))
    } else if (url.pathname === '/downloads/cut') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': '1000' })
      res.write(patternBytes(100, 3), () => res.socket.destroy(new Error('cut on purpose')))
    } else {
      const out = JSON.stringify({ method: rec.method, url: rec.url, headers: rec.headers, length: rec.length, sha256: rec.sha256 })
      res.writeHead(200, { 'content-type': 'application/json', norvane_rpc_job_uuid: 'abc123', norvane_rpc_job_status: 'complete' })
      res.end(out)
    }
  })
  server.httpAllowHalfOpen = true
  return server
}

export async function startAgent ({ seed = AGENT_SEED } = {}) {
  const node = await createLibp2p({
    privateKey: await generateKeyPairFromSeed('Ed25519', seed),
    transports: [tcp(), quic()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
  const seen = []
  const server = agentHttpServer(seen)
  await node.handle('/libp2p-http', (stream, connection) => {
    server.emit('connection', streamToDuplex(stream, { remoteAddress: connection.remotePeer.toString() }))
  }, { maxInboundStreams: 256 })
  await node.start()
  const signingKey = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8' })
  const agent = {
    node,
    seen,
    peerId: node.peerId.toString(),
    async dial (addr) {
      return node.dial(multiaddr(addr))
    },
    // One HTTP exchange to the proxy over a new stream.
    async call (addr, { method = 'POST', path, headers = {}, body }) {
      const stream = await node.dialProtocol(multiaddr(addr), '/libp2p-http')
      const duplex = streamToDuplex(stream)
      return new Promise((resolve, reject) => {
        const req = http.request({ method, path, headers: { host: 'proxy', ...headers, ...(body ? { 'content-length': String(body.length) } : {}) }, createConnection: () => duplex }, (res) => {
          const parts = []
          res.on('data', (c) => parts.push(c))
          res.on('end', () => { duplex.destroy(); resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString('utf8') }) })
          res.on('error', reject)
        })
        req.on('error', reject)
        req.end(body)
      })
    },
    registration (extra = {}) {
      return { peer_id: agent.peerId, id: 4242, agent_version: '2.0.1846', agent_hostname: 'testhost', agent_platform: 'linux/amd64', root: '/srv/files', permission_set: 'read_write', ...extra }
    },
    async registerCall (addr, reg) {
      const r = await agent.call(addr, { path: '/register_agent', headers: { 'content-type': 'application/json' }, body: Buffer.from(JSON.stringify(reg)) })
      let json
      try { json = JSON.parse(r.body) } catch { json = undefined }
      return { ...r, json }
    },
    signNonce (nonce) {
      return sign(null, Buffer.from(nonce, 'utf8'), signingKey).toString('base64')
    },
    // The whole exchange as the agent runs it.
    async register (addr, extra = {}) {
      const first = await agent.registerCall(addr, agent.registration(extra))
      if (first.json?.status !== 'in_setup') return { first }
      const second = await agent.registerCall(addr, agent.registration({ ...extra, signed_nonce: agent.signNonce(first.json.nonce) }))
      return { first, second }
    },
    stop: () => node.stop()
  }
  return agent
}
