import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { rmSync } from 'node:fs'
import { patternBytes } from '../pattern.mjs'
import { startProxy, startAgent, fetchRaw, postJson, tempDir, writeAgentConfig, AGENT_KEY_FILE, SEED7_PEER } from './helpers.mjs'

let proxy, agent, dir
before(async () => {
  dir = tempDir()
  proxy = await startProxy(['--agent-config', writeAgentConfig(dir), '--site-id', '77'])
  // The key of the TOML configuration (an OpenSSH key) gives the agent's peer id.
  assert.deepEqual(proxy.info.agents.map((a) => [a.id, a.peer]), [[4242, SEED7_PEER]])
  agent = await startAgent()
  const wrongId = await agent.registerCall(proxy.addr, agent.registration({ id: 1 }))
  assert.equal(wrongId.status, 403, 'a configured agent must claim its own id')
  const { second } = await agent.register(proxy.addr)
  assert.equal(second.json.status, 'complete')
  await proxy.events.wait((e) => e.event === 'registered')
})
after(async () => {
  await agent?.stop()
  await proxy?.stop()
  rmSync(dir, { recursive: true, force: true })
})

const lastSeen = () => agent.seen[agent.seen.length - 1]

test('public door: caller address in X-Real-IP, no internal mark, Range and query passed, base URLs set', async () => {
  const r = await fetchRaw(`${proxy.info.public}/a/4242/downloads/tok?content_type=text%2Fcsv&x=1`, {
    headers: { range: 'bytes=0-99', 'x-real-ip': '10.9.9.9', 'upstream-internal-request': 'true', public_base_url: 'http://evil.example' }
  })
  assert.equal(r.status, 200)
  const seen = lastSeen()
  assert.equal(seen.url, '/downloads/tok?content_type=text%2Fcsv&x=1')
  const token = 'eyJhbGciOiJFZERTQSJ9.eyJqdGkiOiJ4In0.c2ln'
  await fetchRaw(`${proxy.info.public}/a/4242/downloads/${token}?X-Norvane-Date=20240305T140709Z`)
  const fwd = await proxy.events.wait((e) => e.event === 'forward' && e.path.startsWith('/downloads/<'))
  assert.equal(fwd.path, '/downloads/<token>')
  assert.ok(!JSON.stringify(proxy.events.seen).includes(token), 'download tokens never reach events')
  assert.equal(seen.headers.range, 'bytes=0-99')
  assert.equal(seen.headers['x-real-ip'], '127.0.0.1')
  assert.equal(seen.headers['upstream-internal-request'], undefined)
  assert.equal(seen.headers.public_base_url, `${proxy.info.public}/a/4242`)
  assert.equal(seen.headers.internal_base_url, `${proxy.info.internal}/a/4242`)

  for (const path of ['/a/4242/norvane_rpc', '/a/4242/ping', '/a/4242/other']) {
    assert.equal((await fetchRaw(`${proxy.info.public}${path}`)).status, 404, path)
  }
  assert.equal((await fetchRaw(`${proxy.info.public}/a/999/downloads/x`)).status, 404, 'unknown agent')
})

test('internal door: transfer calls marked internal, public Host accepted, job routes served', async () => {
  const publicHost = new URL(proxy.info.public).host
  await fetchRaw(`${proxy.info.internal}/a/4242/uploads/abc?part_number=1`, { method: 'PUT', headers: { host: publicHost }, body: Buffer.from('0123456789') })
  let seen = lastSeen()
  assert.equal(seen.headers['upstream-internal-request'], 'true')
  assert.equal(seen.headers.host, publicHost)
  assert.equal(seen.url, '/uploads/abc?part_number=1')
  assert.equal(seen.body.toString(), '0123456789')

  const ping = await fetchRaw(`${proxy.info.internal}/a/${agent.peerId}/ping`)
  assert.equal(ping.status, 200)
  seen = lastSeen()
  assert.equal(seen.url, '/ping')
  assert.equal(seen.headers['upstream-internal-request'], undefined, 'only transfer calls carry the mark')
  assert.equal(seen.headers.internal_base_url, `${proxy.info.internal}/a/4242`)
})

test('bodies stream both ways; a body the agent cuts short reaches the caller cut short', async () => {
  const up = patternBytes(3 * 1024 * 1024 + 17, 5)
  const r = await fetchRaw(`${proxy.info.public}/a/4242/uploads/big?part_number=1`, { method: 'POST', body: up })
  assert.equal(JSON.parse(r.body).sha256, createHash('sha256').update(up).digest('hex'))

  const size = 5 * 1024 * 1024 + 3
  const down = await fetchRaw(`${proxy.info.public}/a/4242/downloads/big?size=${size}`)
  assert.equal(down.headers['content-length'], String(size))
  assert.ok(down.body.equals(patternBytes(size, 3)))

  const head = await fetchRaw(`${proxy.info.public}/a/4242/downloads/big?size=1000`, { method: 'HEAD' })
  assert.deepEqual([head.status, head.headers['content-length'], head.body.length], [200, '1000', 0])

  await assert.rejects(fetchRaw(`${proxy.info.public}/a/4242/downloads/cut`))
})

test('POST /dev/jobs fills src with a session token that PyJWT verifies with the agent key', async () => {
  const r = await postJson(`${proxy.info.internal}/dev/jobs`, { agent: 4242, job: 'list', params: { path: 'docs' }, client_ip: '192.0.2.7' })
  assert.equal(r.status, 200)
  const seen = lastSeen()
  assert.equal(seen.url, '/norvane_rpc')
  assert.equal(seen.headers['x-real-ip'], '192.0.2.7')
  assert.equal(seen.headers.public_base_url, `${proxy.info.public}/a/4242`)
  assert.equal(seen.headers.internal_base_url, `${proxy.info.internal}/a/4242`)
  assert.ok(!Number.isNaN(Date.parse(seen.headers['x-proxy-request-received-at'])))
  const body = JSON.parse(seen.body)
  assert.equal(body.job, 'list')
  assert.deepEqual(body.job_settings, { response_seconds: 10 })
  assert.equal(body.job_params.path, 'docs')
  assert.equal(body.job_params.client_ip, '192.0.2.7')
  const { access_token: token, ...src } = body.job_params.src
  assert.deepEqual(src, { server_type: 'norvane_agent', root: '', name: 'devproxy', remote_server_id: 4242, site_id: 77 })
  const ev = await proxy.events.wait((e) => e.event === 'job')
  assert.equal(ev.uuid, 'abc123')
  assert.ok(!JSON.stringify(proxy.events.seen).includes(token), 'the token never reaches an event')

  // An independent verifier: PyJWT with the public half of the OpenSSH key.
  const py = `
import json, sys, jwt
from cryptography.hazmat.primitives.serialization import load_ssh_private_key
key = load_ssh_private_key(open(sys.argv[1], 'rb').read(), password=None).public_key()
claims = jwt.decode(sys.argv[2], key, algorithms=['EdDSA'], audience='192.0.2.7')
print(json.dumps({'header': jwt.get_unverified_header(sys.argv[2]), 'claims': claims}))
`
  const out = JSON.parse(execFileSync('/usr/bin/python3', ['-c', py, AGENT_KEY_FILE, token], { encoding: 'utf8' }))
  assert.deepEqual(out.header, { alg: 'EdDSA', typ: 'JWT' })
  assert.equal(out.claims.exp - out.claims.iat, 300)
  assert.deepEqual(out.claims.aud, ['192.0.2.7'])
  assert.match(out.claims.jti, /^[0-9a-f-]{36}$/)
  assert.equal(out.claims.jti, ev.jti)

  // Tampering with the payload breaks the signature for PyJWT as well.
  const [h, p, s] = token.split('.')
  const forged = Buffer.from(JSON.stringify({ ...out.claims, exp: out.claims.exp + 3600 })).toString('base64url')
  assert.throws(() => execFileSync('/usr/bin/python3', ['-c', py, AGENT_KEY_FILE, `${h}.${forged}.${s}`], { stdio: 'pipe' }))
  assert.notEqual(p, forged)
})

test('POST /dev/jobs: caller-given src keys win; token times can be moved for negative tests', async () => {
  await postJson(`${proxy.info.internal}/dev/jobs`, { agent: '4242', job: 'list', params: { src: { root: 'site1' } }, token: { expires_in: -10 } })
  const src = JSON.parse(lastSeen().body).job_params.src
  assert.equal(src.root, 'site1')
  const claims = JSON.parse(Buffer.from(src.access_token.split('.')[1], 'base64url'))
  assert.equal(claims.exp - claims.iat, -10)
  assert.equal(claims.aud, undefined, 'no client address, no binding')
})

test('POST /dev/jobs refuses what it cannot do', async () => {
  assert.equal((await postJson(`${proxy.info.internal}/dev/jobs`, { agent: 1, job: 'list' })).status, 404)
  assert.equal((await postJson(`${proxy.info.internal}/dev/jobs`, { agent: 4242 })).status, 400)
})
