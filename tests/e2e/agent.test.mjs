// The norvane-agent program end to end against the development proxy
// (tools/devproxy, js-libp2p): registration with the signed nonce checked by
// the proxy (over TCP and over QUIC v1), jobs and transfers through its front
// doors, compliance batches, reconnecting, refused registrations and the
// shutdown signals.
//
// Run: NORVANE_AGENT_BIN=build/src/norvane-agent-server/norvane-agent node tests/e2e/agent.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import http from 'node:http'
import net from 'node:net'
import { SRC, AGENT, DEVPROXY, Proc } from './harness.mjs'
import { peerIdOfSeed, startPeer, httpGet } from '../../tools/devproxy/peer.mjs'

const AGENT_ID = 4242
// File jobs and transfers need the agent's own file client in the build.
const HAS_FILE_CLIENT = existsSync(join(SRC, 'src/file-operations/clients/agent'))

// Resolves like p, or fails after ms.
function within (p, ms, what) {
  let timer
  return Promise.race([p, new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms) })])
    .finally(() => clearTimeout(timer))
}

function workdir (t) {
  const dir = mkdtempSync(join(tmpdir(), 'norvane-e2e-'))
  t.after(() => rmSync(dir, { recursive: true, force: true }))
  mkdirSync(join(dir, 'root/docs'), { recursive: true })
  writeFileSync(join(dir, 'root/hello.txt'), 'hello through the proxy\n')
  writeFileSync(join(dir, 'root/docs/big.bin'), randomBytes(3 * 1024 * 1024 + 17))
  execFileSync('ssh-keygen', ['-t', 'ed25519', '-N', '', '-q', '-f', join(dir, 'key')])
  const cfg = {
    id: AGENT_ID,
    root: join(dir, 'root'),
    permission_set: 'read_write',
    subdomain: 'e2e',
    private_key: readFileSync(join(dir, 'key'), 'utf8'),
    environment: 'development',
    log_file: join(dir, 'agent.log'),
    log_level: 'debug',
    log_compliance: true,
    prefer_protocol: 'tcp',
    graceful_shutdown_timeout: 3
  }
  writeFileSync(join(dir, 'agent.json'), JSON.stringify(cfg), { mode: 0o600 })
  return { dir, cfg, config: join(dir, 'agent.json'), log: () => readFileSync(join(dir, 'agent.log'), 'utf8') }
}

// transport: 'tcp', or 'quic' for a proxy listening on QUIC v1 only.
// listen: a libp2p listen address in place of the transport's default.
async function startProxy (t, w, extra = [], transport = 'tcp', listen = transport === 'quic' ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0') {
  const p = new Proc(process.execPath, [DEVPROXY, '--key-file', join(w.dir, 'proxy.key'), '--agent-config', w.config,
    '--listen', listen, '--public-port', '0', '--internal-port', '0', '--fixtures-port', '0', ...extra])
  t.after(() => p.kill())
  const ev = await p.waitEvent((e) => e.event === 'listening', 1, 'listening')
  let addr = ev.addrs.find((a) => a.includes(transport === 'quic' ? '/quic-v1' : '/tcp/'))
  if (!addr.includes('/p2p/')) addr += `/p2p/${ev.peerId}`
  return { proc: p, addr, public: ev.public, internal: ev.internal, fixtures: ev.fixtures, peerId: ev.peerId }
}

// env: variables added to the agent's environment (NORVANE_DEV_LIMITS).
function startAgent (t, w, proxy, extra = [], env = {}) {
  const a = new Proc(AGENT, ['start', '--config', w.config, '--custom_addrinfo', proxy.addr, ...extra], { env: { ...process.env, ...env } })
  t.after(() => a.kill('SIGKILL'))
  return a
}

async function job (proxy, spec) {
  const r = await fetch(`${proxy.internal}/dev/jobs`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ agent: String(AGENT_ID), ...spec })
  })
  const text = await r.text()
  try { return { http: r.status, ...JSON.parse(text) } } catch { return { http: r.status, text } }
}

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex')

// GETs url as a slow reader: it stops reading for pauseMs after every step
// bytes. Resolves with what arrived before the body ended or broke off.
function slowGet (url, step, pauseMs) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = []
      let got = 0
      let next = step
      res.on('data', (c) => {
        chunks.push(c)
        got += c.length
        if (got >= next) {
          next += step
          res.pause()
          setTimeout(() => res.resume(), pauseMs)
        }
      })
      const done = () => resolve(Buffer.concat(chunks))
      res.on('end', done)
      res.on('aborted', done)
      res.on('error', done)
    }).on('error', reject)
  })
}

test('registers with the signed nonce and serves jobs and transfers through the front doors', { skip: !HAS_FILE_CLIENT }, async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w)
  const agent = startAgent(t, w, proxy)
  const reg = await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  assert.equal(reg.verified, true, 'the proxy checked the nonce signature against the agent peer id')
  assert.equal(reg.agentId, AGENT_ID)
  assert.equal(reg.permissionSet, 'read_write')
  assert.match(reg.platform, /^linux\//)

  const list = await job(proxy, { job: 'list', params: { path: '' } })
  assert.equal(list.status, 'complete', JSON.stringify(list))
  const names = JSON.stringify(list.data)
  assert.ok(names.includes('hello.txt') && names.includes('docs'), names)

  for (const [name, params] of [
    ['metadata', { path: 'hello.txt' }],
    ['mkdir', { path: 'made' }],
    ['copy_file', { source_path: 'hello.txt', destination_path: 'made/copy.txt' }],
    ['move_file', { source_path: 'made/copy.txt', destination_path: 'made/moved.txt' }],
    ['delete', { path: 'made/moved.txt' }],
    ['rmdir_r', { path: 'made' }]
  ]) {
    const r = await job(proxy, { job: name, params })
    assert.equal(r.status, 'complete', `${name}: ${JSON.stringify(r)}`)
  }

  // Download: public and internal URLs, whole and ranged.
  const big = readFileSync(join(w.cfg.root, 'docs/big.bin'))
  const dl = await job(proxy, { job: 'download_request', params: { path: 'docs/big.bin' } })
  assert.equal(dl.status, 'complete', JSON.stringify(dl))
  for (const key of ['public', 'internal']) {
    const url = dl.data[key]?.url
    assert.equal(typeof url, 'string', `${key} in ${JSON.stringify(dl.data)}`)
    const whole = Buffer.from(await (await fetch(url)).arrayBuffer())
    assert.equal(sha256(whole), sha256(big), key)
    const part = await fetch(url, { headers: { range: 'bytes=100-1099' } })
    assert.equal(part.status, 206)
    assert.ok(Buffer.from(await part.arrayBuffer()).equals(big.subarray(100, 1100)))
  }

  // A slow client of the public door pauses after every MiB. The proxy
  // never holds more of a stream than its read buffer: a receive window
  // larger than that buffer let the agent send on, the proxy aborted the
  // stream and the body came short while the agent logged it complete.
  const large = randomBytes(12 * 1024 * 1024)
  writeFileSync(join(w.cfg.root, 'docs/large.bin'), large)
  const dlLarge = await job(proxy, { job: 'download_request', params: { path: 'docs/large.bin' } })
  assert.equal(dlLarge.status, 'complete', JSON.stringify(dlLarge))
  const slow = await slowGet(dlLarge.data.public.url, 1024 * 1024, 100)
  assert.equal(slow.length, large.length, 'the slow client got the whole body')
  assert.equal(sha256(slow), sha256(large))

  // Upload in ranged parts sent at once, then finalize; checked by SHA-256.
  const data = randomBytes(2 * 1024 * 1024 + 5)
  const up = await job(proxy, { job: 'upload_request', params: { path: 'uploaded.bin', asynchronous: true } })
  assert.equal(up.status, 'complete', JSON.stringify(up))
  const upURL = up.data.public.url
  const partSize = 512 * 1024
  const ranges = []
  for (let start = 0; start < data.length; start += partSize) ranges.push([start, Math.min(start + partSize, data.length) - 1])
  const answers = await Promise.all(ranges.map(([a, b]) => fetch(upURL, {
    method: 'PUT', headers: { range: `bytes=${a}-${b}` }, body: data.subarray(a, b + 1)
  })))
  for (const a of answers) assert.ok(a.status < 300, `part answered ${a.status}: ${await a.text()}`)
  const fin = await job(proxy, { job: 'upload_finalize', params: { id: up.data.id } })
  assert.equal(fin.status, 'complete', JSON.stringify(fin))
  assert.equal(sha256(readFileSync(join(w.cfg.root, 'uploaded.bin'))), sha256(data))

  // Compliance entries arrive as NDJSON batches the proxy validated entry by
  // entry (after the shipper's 15 s of quiet).
  const batch = await proxy.proc.waitEvent((e) => e.event === 'compliance' && e.entries.some((x) => x.job_name === 'list'), 1, 'compliance')
  const listed = batch.entries.find((x) => x.job_name === 'list')
  for (const key of ['job_id', 'status', 'started_at', 'finished_at', '@timestamp']) assert.ok(key in listed, `${key} in ${JSON.stringify(listed)}`)
  assert.ok(batch.entries.some((x) => x.job_name === 'download_request'))
  assert.doesNotMatch(w.log(), /PRIVATE KEY|eyJhbGci/, 'neither the key nor a session token reaches the log')
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
})

test('registers over QUIC v1 and serves a job through the front door', { skip: !HAS_FILE_CLIENT }, async (t) => {
  const w = workdir(t)
  writeFileSync(w.config, JSON.stringify({ ...w.cfg, prefer_protocol: 'udp' }), { mode: 0o600 })
  const proxy = await startProxy(t, w, [], 'quic')
  const agent = startAgent(t, w, proxy)
  const reg = await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  assert.equal(reg.transport, 'quic')
  assert.equal(reg.verified, true)
  const list = await job(proxy, { job: 'list', params: { path: '' } })
  assert.equal(list.status, 'complete', JSON.stringify(list))
  assert.ok(JSON.stringify(list.data).includes('hello.txt'), JSON.stringify(list.data))
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
})

test('reconnects with the backoff after the proxy drops it, and registers again', async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w)
  const agent = startAgent(t, w, proxy)
  await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'first registration')
  // The proxy refuses new connections for a moment, then drops the agent.
  await fetch(`${proxy.internal}/dev/pause`, { method: 'POST', body: JSON.stringify({ seconds: 1 }) })
  const closed = await (await fetch(`${proxy.internal}/dev/agents/${AGENT_ID}/close`, { method: 'POST' })).json()
  assert.ok(closed.closed >= 1)
  const again = await proxy.proc.waitEvent((e) => e.event === 'registered', 2, 'second registration')
  assert.equal(again.verified, true)
  const log = w.log()
  assert.match(log, /"msg":"Disconnected from Norvane Agent Proxy"/)
  assert.match(log, /"msg":"Proxy lookup".*"backoff":0/, 'at least one refused dial, logged with its pause')
  assert.match(log, /"msg":"Agent Config"/)
  assert.doesNotMatch(log, /PRIVATE KEY/, 'the key never reaches the log')
  const ping = await job(proxy, { job: 'ping', params: {} })
  assert.equal(ping.status, 'complete')
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
})

test('a refused registration ends the agent with status 1 and its cause', async (t) => {
  const cases = [
    ['forbidden', /failed to register agent with API - 403 Forbidden - libp2p:\/\//],
    ['not-json', /<html>this is not JSON<\/html>/],
    ['error', /registration refused by the development proxy \(fault injected\)/],
    ['in-setup-twice', /unexpected status - in_setup/]
  ]
  for (const [mode, text] of cases) {
    await t.test(mode, async (tt) => {
      const w = workdir(tt)
      const proxy = await startProxy(tt, w, ['--register-fault', mode])
      const agent = startAgent(tt, w, proxy)
      const { code } = await agent.exited
      assert.equal(code, 1, agent.stderr)
      assert.match(agent.stderr, /failed to register agent with API/)
      assert.match(agent.stderr, text)
      assert.match(w.log(), /"msg":"Failed to register with downstream agent proxy"/)
    })
  }
})

async function setFaults (proxy, faults) {
  const r = await fetch(`${proxy.internal}/dev/faults`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(faults) })
  assert.equal(r.status, 200, await r.text())
}

// A sick proxy that drops every registration without an answer: the agent
// dials it again after a pause that grows with each failed registration, and
// the first-connection deadline counts from start-up, not from each drop, so
// the agent ends once it has passed.
test('a proxy that drops every registration is redialled with a growing pause until the first-connection deadline ends the agent', async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w, ['--register-fault', 'drop'])
  const t0 = Date.now()
  const agent = startAgent(t, w, proxy, [], { NORVANE_DEV_LIMITS: 'first_connection_deadline=3s,backoff_step=100ms' })
  const { code } = await within(agent.exited, 15000, 'end of the agent')
  const took = Date.now() - t0
  assert.equal(code, 1, agent.stderr)
  assert.match(agent.stderr, /failed to make connection to agent proxy server after 3s/)
  assert.ok(took < 3000 + 3000, `ended ${took} ms after start`)
  const drops = proxy.proc.timed((e) => e.event === 'register:dropped')
  // Nominal pauses of 100, 200, 300 ms ... (each drawn from its upper half)
  // fit 5 to 10 registrations into 3 s; without them there were hundreds.
  assert.ok(drops.length >= 3 && drops.length <= 12, `${drops.length} registrations dropped`)
  const gaps = drops.slice(1).map((d, i) => d.at - drops[i].at)
  assert.ok(gaps[gaps.length - 1] > gaps[0], `pauses grow: ${gaps}`)
  assert.match(w.log(), /"msg":"Failed to register with downstream agent proxy"/)
  assert.match(w.log(), /"msg":"Registration with downstream agent proxy did not complete, dialling again after a pause"/)
})

// A registration the proxy never answers is given up after its time limit,
// and a connection lost between the nonce and the signed call is a
// disconnect, not a refusal: both times the agent dials again, and it
// registers once the proxy is well.
test('an unanswered registration times out and a drop after the nonce is a disconnect: the agent dials again and registers', async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w, ['--register-fault', 'hang'])
  const agent = startAgent(t, w, proxy, [], { NORVANE_DEV_LIMITS: 'registration_timeout=500ms,backoff_step=50ms' })
  await proxy.proc.waitEvent((e) => e.event === 'register:hung', 1, 'a hung registration')
  await proxy.proc.waitEvent((e) => e.event === 'register:hung', 2, 'a second registration after the time-out', 10000)
  await setFaults(proxy, { register: { mode: 'drop-signed' } })
  await proxy.proc.waitEvent((e) => e.event === 'register:dropped' && e.signed, 1, 'a drop after the nonce', 10000)
  await setFaults(proxy, { register: { mode: 'none' } })
  const reg = await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration', 10000)
  assert.equal(reg.verified, true)
  assert.equal(agent.exit, undefined, agent.stderr)
  assert.match(w.log(), /no answer to the registration within 500ms/)
  const ping = await job(proxy, { job: 'ping', params: {} })
  assert.equal(ping.status, 'complete')
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
})

// An exchange the agent is in the middle of: a job submission whose body is
// still arriving, sent through the internal front door.
async function stalledRequest (t, proxy) {
  const u = new URL(proxy.internal)
  const sock = net.connect(Number(u.port), u.hostname)
  t.after(() => sock.destroy())
  await new Promise((resolve) => sock.on('connect', resolve))
  sock.write(`POST /a/${AGENT_ID}/norvane_rpc HTTP/1.1\r\nHost: ${u.host}\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"job":`)
  // The proxy opens one stream per exchange on the same connection, in
  // order: once a later exchange has been answered, the agent holds the
  // stalled one.
  const ping = await job(proxy, { job: 'ping', params: {} })
  assert.equal(ping.status, 'complete')
  return sock
}

test('SIGTERM with a request in flight ends within the shutdown limit; a second SIGINT exits 1 at once', async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w)

  // SIGTERM: the stalled request outlasts graceful_shutdown_timeout (3 s),
  // so the limit forces the exit with its warning written to the log file.
  const a1 = startAgent(t, w, proxy)
  await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  await stalledRequest(t, proxy)
  const t0 = Date.now()
  a1.kill('SIGTERM')
  const e1 = await a1.exited
  assert.ok(Date.now() - t0 < 3000 + 2500, 'ended within the limit')
  assert.equal(e1.code, 1)
  assert.match(w.log(), /"msg":"Timeout waiting for program exit or signal, force exiting!"/)

  // Second SIGINT while the shutdown waits for the request.
  const a2 = startAgent(t, w, proxy)
  await proxy.proc.waitEvent((e) => e.event === 'registered', 2, 'registration')
  await stalledRequest(t, proxy)
  a2.kill('SIGINT')
  await waitFor(() => (w.log().match(/"msg":"Starting Shutdown"/g) ?? []).length >= 2)
  a2.kill('SIGINT')
  const e2 = await a2.exited
  assert.equal(e2.code, 1)
  assert.match(w.log(), /"msg":"Received signal during Shutdown","signal":2/)
})

// The upload job fetches what the service names, but never reaches this
// machine directly, whatever the name or shorthand and on every redirect:
// such requests go through the proxy (which relays to loopback only, here),
// so every fixture hit is a relayed one. A redirect to another host leaves
// every download_header entry behind, and the presigned query reaches
// neither the job record nor the log.
test('the upload job relays local targets through the proxy on every hop and keeps its headers and query to itself', { skip: !HAS_FILE_CLIENT }, async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w)
  const agent = startAgent(t, w, proxy)
  await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  const port = new URL(proxy.fixtures).port
  const target = `http://127.1:${port}/echo`
  const up = await job(proxy, {
    job: 'upload',
    params: {
      path: 'fetched.json',
      download_url: `http://localhost:${port}/redirect?to=${encodeURIComponent(target)}&sig=s3cr3t`,
      download_header: { 'X-Api-Key': 'apikey-x9q', authorization: 'Bearer bearer-x9q' }
    }
  })
  assert.equal(up.status, 'complete', JSON.stringify(up))
  const echoed = JSON.parse(readFileSync(join(w.cfg.root, 'fetched.json'), 'utf8'))
  assert.equal(echoed.headers['x-api-key'], undefined, 'X-Api-Key stayed with the first host')
  assert.equal(echoed.headers.authorization, undefined)
  const hits = proxy.proc.timed((e) => e.event === 'fixture' && (e.path === '/redirect' || e.path === '/echo'))
  const relays = proxy.proc.timed((e) => e.event === 'relay')
  assert.equal(hits.length, 2, JSON.stringify(hits))
  assert.equal(relays.length, 2, 'both hops went through the proxy')

  // Numeric shorthands of 127.0.0.1, and a port where nobody listens.
  for (const host of ['2130706433', '0x7f.0.0.1']) {
    const r = await job(proxy, { job: 'upload', params: { path: `n-${host}.bin`, download_url: `http://${host}:${port}/bytes/10?sig=s3cr3t` } })
    assert.equal(r.status, 'complete', `${host}: ${JSON.stringify(r)}`)
  }
  assert.equal(proxy.proc.timed((e) => e.event === 'relay').length, 4)
  const closed = await job(proxy, { job: 'upload', params: { path: 'c.bin', download_url: `http://localhost:${await closedPort()}/f?sig=s3cr3t` } })
  assert.notEqual(closed.status, 'complete')
  assert.doesNotMatch(JSON.stringify(closed), /s3cr3t/)
  await waitFor(() => /Relaying a request for a local address through the proxy/.test(w.log()))
  assert.doesNotMatch(w.log(), /s3cr3t|x9q/, 'neither the query nor the headers reach the log')
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
})

// A loopback TCP port with no listener.
async function closedPort () {
  const srv = net.createServer()
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve))
  const { port } = srv.address()
  await new Promise((resolve) => srv.close(resolve))
  return port
}

// Listener mode (development): the agent takes connections on its public
// addresses instead of dialling. js-libp2p peers dial it over TCP and over
// QUIC v1: the one holding the expected proxy's key is served, a peer with a
// key of its own is refused on both.
test('listener mode: the expected proxy is served over TCP and QUIC v1, a stranger is refused', async (t) => {
  const w = workdir(t)
  const proxySeed = '22'.repeat(32)
  const proxyId = await peerIdOfSeed(proxySeed)
  const port = await closedPort()
  writeFileSync(w.config, JSON.stringify({
    ...w.cfg, allow_public_listeners: true, public_listener_port: port, public_listener: '/ip4/127.0.0.1'
  }), { mode: 0o600 })
  // Nothing answers at the proxy's address: the agent waits to be dialled.
  // The port mapper stays off: its SSDP and NAT-PMP would leave loopback.
  const agent = new Proc(AGENT, ['start', '--config', w.config, '--custom_addrinfo',
    `/ip4/127.0.0.1/tcp/${await closedPort()}/p2p/${proxyId}`], { env: { ...process.env, NORVANE_DEV_LIMITS: 'port_mapping=off' } })
  t.after(() => agent.kill('SIGKILL'))
  const log = () => existsSync(join(w.dir, 'agent.log')) ? w.log() : ''
  await waitFor(() => log().includes('"msg":"waiting for inbound connection"') || agent.exit, 30000)
  assert.ok(!agent.exit, `the agent ended: ${JSON.stringify(agent.exit)} ${agent.stderr} ${log()}`)
  const agentId = JSON.parse(log().split('\n').find((l) => l.includes('"msg":"Host created"'))).peerID
  const addrs = [`/ip4/127.0.0.1/tcp/${port}/p2p/${agentId}`, `/ip4/127.0.0.1/udp/${port}/quic-v1/p2p/${agentId}`]

  const proxy = await startPeer(proxySeed)
  const stranger = await startPeer()
  t.after(() => Promise.all([proxy.stop(), stranger.stop()]))
  for (const addr of addrs) {
    const served = await within(httpGet(proxy, addr, '/ping'), 20000, `an answer over ${addr}`)
    assert.equal(served.status, 200, JSON.stringify(served))
    const outcome = await within(httpGet(stranger, addr, '/ping').then((answered) => ({ answered }), (err) => ({ refused: err.message })),
      20000, `the stranger's outcome over ${addr}`)
    assert.ok(outcome.refused, `a stranger was answered over ${addr}: ${JSON.stringify(outcome.answered)}`)
  }
  // Both inbound connections of the proxy are logged (the log file holds the JSON).
  const direct = () => w.log().split('\n').filter((l) => l.includes('"msg":"Norvane Agent Proxy has connected directly to this agent"'))
    .map((l) => JSON.parse(l)).filter((e) => e.peerID === proxyId)
  await waitFor(() => direct().some((e) => e.addrs.includes('/quic-v1')) && direct().some((e) => e.addrs.includes('/tcp/')))
  assert.ok(direct().every((e) => e.direction === 'inbound'), JSON.stringify(direct()))
  assert.doesNotMatch(w.log(), /negotiating identity with downstream agent proxy/, 'an inbound connection is not registered')
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
})

// Site discovery with the real program: no proxy address is given; the
// agent asks the development proxy's DNS-over-HTTPS fixture for the site's
// name, orders the two answers by its key and dials port 8801 of each until
// the live one (on a loopback address of its own) takes the connection and
// verifies the registration under the peer id the configuration names.
test('site discovery end to end: DNS-over-HTTPS from the fixture, the key-seeded order, a dead address passed over', async (t) => {
  const w = workdir(t)
  const a = 1 + Math.floor(Math.random() * 250)
  const b = 1 + Math.floor(Math.random() * 250)
  const live = `127.42.${a}.${b}`
  const dead = `127.43.${a}.${b}`
  const site = 'e2e.dev.norvane.example'
  const proxy = await startProxy(t, w, ['--doh-record', `${site}=${dead}`, '--doh-record', `${site}=${live}`], 'tcp', `/ip4/${live}/tcp/8801`)
  writeFileSync(w.config, JSON.stringify({ ...w.cfg, dns: 'doh', doh_url: `${proxy.fixtures}/dns-query`, proxy_peer_id: proxy.peerId }), { mode: 0o600 })
  const agent = new Proc(AGENT, ['start', '--config', w.config])
  t.after(() => agent.kill('SIGKILL'))
  const doh = await proxy.proc.waitEvent((e) => e.event === 'doh', 1, 'a DNS-over-HTTPS query')
  assert.deepEqual(doh.questions, [`${site} A`])
  const reg = await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  assert.equal(reg.verified, true)
  const lookup = w.log().split('\n').find((l) => l.includes('"msg":"Site DNS Lookup"'))
  assert.ok(lookup, 'the lookup is logged')
  const ips = JSON.parse(lookup).ips
  assert.deepEqual([...ips].sort(), [dead, live].sort())
  if (ips[0] === dead) assert.match(w.log(), new RegExp(`"msg":"failed to connect to downstream agent proxy","address":"\\{${proxy.peerId}: \\[/ip4/${dead.replaceAll('.', '\\.')}/tcp/8801\\]`))
  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0, agent.stderr)
})

// Compliance across a real shutdown: an entry queued before SIGTERM and one
// made by a job that was still running when the signal came (the signal
// cancels it, and it ends within the shutdown limit) both reach the proxy before the
// process ends, and both reach the local access log.
test('compliance entries of the last moments reach the proxy and the local log across SIGTERM', { skip: !HAS_FILE_CLIENT }, async (t) => {
  const w = workdir(t)
  writeFileSync(w.config, JSON.stringify({ ...w.cfg, graceful_shutdown_timeout: 10 }), { mode: 0o600 })
  const proxy = await startProxy(t, w)
  const agent = startAgent(t, w, proxy)
  await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  const ping = await job(proxy, { job: 'ping', params: {} })
  assert.equal(ping.status, 'complete')

  // An upload from a server that takes the connection and never answers:
  // the job runs until the signal cancels it.
  let reached
  const reachedP = new Promise((resolve) => { reached = resolve })
  const silent = net.createServer((sock) => { t.after(() => sock.destroy()); reached() })
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve))
  t.after(() => silent.close())
  const up = await job(proxy, { job: 'upload', settings: {}, params: { path: 'never.bin', download_url: `http://localhost:${silent.address().port}/slow` } })
  assert.equal(up.status, 'enqueued', JSON.stringify(up))
  await within(reachedP, 10000, 'the upload to start')

  agent.kill('SIGTERM')
  const { code } = await within(agent.exited, 15000, 'end of the agent')
  assert.equal(code, 0, agent.stderr)

  const got = await (await fetch(`${proxy.internal}/dev/compliance`)).json()
  const names = got.entries.map((x) => `${x.entry.job_name}:${x.entry.status}`)
  assert.ok(names.includes('ping:complete'), JSON.stringify(names))
  assert.ok(names.some((n) => n.startsWith('upload:')), JSON.stringify(names))
  const local = w.log().split('\n').filter((l) => l.includes('"msg":"access log"'))
  assert.ok(local.some((l) => l.includes('"job_name":"ping"')), local.join('\n'))
  assert.ok(local.some((l) => l.includes('"job_name":"upload"')), 'the canceled job in the local access log too')
})

// Polls a condition on output the test cannot be told about (a log file).
async function waitFor (cond, ms = 10000) {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}
