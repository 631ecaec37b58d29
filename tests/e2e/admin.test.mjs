// What an administrator runs, end to end with the real program against the
// development proxy (tools/devproxy, js-libp2p): `norvane-agent doctor`
// (a reachable proxy over TCP and QUIC, a refused port, a proxy answering
// with another peer id, UDP that goes nowhere) and `norvane-agent status`
// beside a running agent.
//
// Run: NORVANE_AGENT_BIN=build/src/norvane-agent-server/norvane-agent node tests/e2e/admin.test.mjs
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, existsSync, rmSync, chmodSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import dgram from 'node:dgram'
import net from 'node:net'
import { AGENT, DEVPROXY, Proc } from './harness.mjs'

const AGENT_ID = 4343
const OTHER_PEER = '12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7'

// The program run to its end: exit status, standard output and error.
function run (args, env = {}) {
  return new Promise((resolve) => {
    const p = spawn(AGENT, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } })
    let out = ''
    let err = ''
    p.stdout.on('data', (d) => { out += d })
    p.stderr.on('data', (d) => { err += d })
    p.on('exit', (code) => resolve({ code, out, err }))
  })
}

function workdir (t) {
  const dir = mkdtempSync(join(tmpdir(), 'norvane-admin-'))
  t.after(() => rmSync(dir, { recursive: true, force: true }))
  mkdirSync(join(dir, 'root'))
  mkdirSync(join(dir, 'runtime'), { mode: 0o700 })
  execFileSync('ssh-keygen', ['-t', 'ed25519', '-N', '', '-q', '-f', join(dir, 'key')])
  const cfg = {
    id: AGENT_ID,
    root: join(dir, 'root'),
    permission_set: 'read_only',
    subdomain: 'e2e',
    private_key: readFileSync(join(dir, 'key'), 'utf8'),
    environment: 'development',
    log_file: join(dir, 'agent.log'),
    prefer_protocol: 'tcp',
    graceful_shutdown_timeout: 3
  }
  const config = join(dir, 'agent.json')
  writeFileSync(config, JSON.stringify(cfg), { mode: 0o600 })
  return { dir, cfg, config, runtime: join(dir, 'runtime') }
}

async function startProxy (t, w) {
  const p = new Proc(process.execPath, [DEVPROXY, '--key-file', join(w.dir, 'proxy.key'), '--agent-config', w.config,
    '--listen', '/ip4/127.0.0.1/tcp/0', '--listen', '/ip4/127.0.0.1/udp/0/quic-v1',
    '--public-port', '0', '--internal-port', '0', '--fixtures-port', '0'])
  t.after(() => p.kill())
  const ev = await p.waitEvent((e) => e.event === 'listening', 1, 'listening')
  const strip = (a) => a.replace(/\/p2p\/.*$/, '')
  return {
    proc: p,
    peerId: ev.peerId,
    tcp: strip(ev.addrs.find((a) => a.includes('/tcp/'))),
    quic: strip(ev.addrs.find((a) => a.includes('/quic-v1')))
  }
}

function withProxies (w, addrinfo) {
  const path = join(w.dir, 'doctor.json')
  writeFileSync(path, JSON.stringify({ ...w.cfg, custom_addrinfo: addrinfo }), { mode: 0o600 })
  return path
}

function check (report, prefix) {
  const c = report.checks.find((x) => x.name.startsWith(prefix))
  assert.ok(c, `${prefix} in ${JSON.stringify(report.checks.map((x) => x.name))}`)
  return c
}

test('doctor: a reachable proxy over TCP and QUIC, a refused port, another peer id, UDP that goes nowhere', async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w)

  // Reachable over both transports: every check passes and the peer ids match.
  const ok = await run(['doctor', '--json', '--timeout', '5', '--config',
    withProxies(w, [{ id: proxy.peerId, addrs: [proxy.quic, proxy.tcp] }])])
  const report = JSON.parse(ok.out)
  assert.equal(ok.code, 0, ok.out + ok.err)
  assert.equal(report.passed, true)
  assert.deepEqual(report.checks.slice(0, 3).map((c) => [c.name, c.status]),
    [['configuration', 'ok'], ['key', 'ok'], ['root', 'ok']])
  assert.match(check(report, 'key').detail, /^Ed25519, peer id 12D3KooW/)
  for (const name of ['proxy QUIC', 'proxy TCP']) {
    const c = check(report, name)
    assert.equal(c.status, 'ok', JSON.stringify(c))
    assert.ok(c.detail.includes(`with peer id ${proxy.peerId}`), c.detail)
    assert.ok(Number.isInteger(c.millis))
  }
  // A throwaway identity that never registers: the proxy saw no registration.
  assert.equal(proxy.proc.events((e) => e.event === 'registered').length, 0)

  // The text form: one line per check with its time.
  const text = await run(['doctor', '--timeout', '5', '--config', withProxies(w, [{ id: proxy.peerId, addrs: [proxy.tcp] }])])
  assert.equal(text.code, 0, text.out)
  assert.match(text.out, /^ok {4}configuration \(\d+ ms\): loaded and valid: /m)
  assert.match(text.out, /^ok {4}proxy TCP \/ip4\/127\.0\.0\.1\/tcp\/\d+ \(\d+ ms\): secured/m)
  assert.match(text.out, /All checks passed\.\n$/)

  // Refused: nothing listens on the port.
  const closed = net.createServer()
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve))
  const closedPort = closed.address().port
  await new Promise((resolve) => closed.close(resolve))
  const refused = JSON.parse((await run(['doctor', '--json', '--timeout', '5', '--config',
    withProxies(w, [{ id: proxy.peerId, addrs: [`/ip4/127.0.0.1/tcp/${closedPort}`] }])])).out)
  assert.equal(refused.passed, false)
  const r = check(refused, 'proxy TCP')
  assert.equal(r.status, 'fail')
  assert.match(r.detail, /refused/i)
  assert.match(r.fix, /allow outbound TCP/)

  // Another peer id than the one expected: refused at the handshake.
  const wrong = await run(['doctor', '--json', '--timeout', '5', '--config',
    withProxies(w, [{ id: OTHER_PEER, addrs: [proxy.tcp, proxy.quic] }])])
  assert.equal(wrong.code, 1)
  for (const c of JSON.parse(wrong.out).checks.filter((x) => x.name.startsWith('proxy'))) {
    assert.equal(c.status, 'fail', JSON.stringify(c))
    assert.match(c.fix, /not the expected proxy/, JSON.stringify(c))
  }

  // UDP that goes nowhere (a bound socket that never answers): QUIC fails
  // after the time-out, TCP still passes.
  const silent = dgram.createSocket('udp4')
  await new Promise((resolve) => silent.bind(0, '127.0.0.1', resolve))
  t.after(() => silent.close())
  const blocked = JSON.parse((await run(['doctor', '--json', '--timeout', '2', '--config',
    withProxies(w, [{ id: proxy.peerId, addrs: [`/ip4/127.0.0.1/udp/${silent.address().port}/quic-v1`, proxy.tcp] }])])).out)
  assert.equal(blocked.passed, false)
  const q = check(blocked, 'proxy QUIC')
  assert.equal(q.status, 'fail')
  assert.match(q.fix, /allow outbound UDP/)
  assert.ok(q.millis >= 1500, `waited ${q.millis} ms`)
  assert.equal(check(blocked, 'proxy TCP').status, 'ok')

  // A configuration error is the first check and stops the others.
  writeFileSync(join(w.dir, 'bad.json'), JSON.stringify({ ...w.cfg, permission_set: 'readonly' }))
  const bad = JSON.parse((await run(['doctor', '--json', '--config', join(w.dir, 'bad.json')])).out)
  assert.equal(bad.checks[0].status, 'fail')
  assert.match(bad.checks[0].detail, /permission_set 'readonly' is not one of read_only, read_write, write_only/)
  assert.ok(bad.checks.slice(1, -1).every((c) => c.status === 'skip'), JSON.stringify(bad.checks))
})

test('status: a running agent answers on its socket; without one the command exits 3', async (t) => {
  const w = workdir(t)
  const proxy = await startProxy(t, w)
  const env = { XDG_RUNTIME_DIR: w.runtime }
  const none = await run(['status'], env)
  assert.equal(none.code, 3)
  assert.match(none.err, /norvane-agent is not running/)

  const agent = new Proc(AGENT, ['start', '--config', w.config, '--custom_addrinfo', `${proxy.tcp}/p2p/${proxy.peerId}`],
    { env: { ...process.env, ...env } })
  t.after(() => agent.kill('SIGKILL'))
  await proxy.proc.waitEvent((e) => e.event === 'registered', 1, 'registration')
  assert.match(agent.lines[0], /^norvane-agent 2\.0\.1846 starting: configuration .*agent\.json, root .*\/root, log .*agent\.log$/)

  const sock = join(w.runtime, 'norvane-agent/status.sock')
  assert.equal(statSync(join(w.runtime, 'norvane-agent')).mode & 0o777, 0o700)
  assert.equal(statSync(sock).mode & 0o777, 0o600)

  let s
  for (let i = 0; i < 50; i++) {
    const j = await run(['status', '--json'], env)
    assert.equal(j.code, 0, j.err)
    s = JSON.parse(j.out)
    if (s.registered) break
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  assert.equal(s.registered, true)
  assert.equal(s.proxy.connected, true)
  assert.equal(s.proxy.peer_id, proxy.peerId)
  assert.equal(s.proxy.transport, 'tcp')
  assert.equal(s.version, '2.0.1846')
  assert.equal(s.jobs.failed, 0)

  const text = await run(['status'], env)
  assert.equal(text.code, 0)
  assert.match(text.out, /^norvane-agent 2\.0\.1846 running \(pid \d+\), up \d+s\n/)
  assert.match(text.out, /registered: {4}yes/)

  agent.kill('SIGTERM')
  assert.equal((await agent.exited).code, 0)
  assert.equal(existsSync(sock), false)
  const gone = await run(['status'], env)
  assert.equal(gone.code, 3)
})
