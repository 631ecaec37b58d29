import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { patternBytes } from '../pattern.mjs'
import { startProxy, startAgent, fetchRaw, postJson, tempDir, writeAgentConfig, AGENT_KEY_FILE } from './helpers.mjs'

let proxy, agent
before(async () => {
  proxy = await startProxy(['--agent-config', writeAgentConfig(tempDir()), '--site-id', '77'])
  agent = await startAgent()
  const { second } = await agent.register(proxy.addr)
  assert.equal(second.json.status, 'complete')
  await proxy.events.wait((e) => e.event === 'registered')
})
after(async () => {
  await agent?.stop()
  await proxy?.stop()
})

const lastSeen = () => agent.seen[agent.seen.length - 1]

test('public door: caller address in X-Real-IP, no internal mark, Range and query passed, base URLs set', async () => {
  const r = await fetchRaw(`${proxy.info.public}/a/4242/downloads/tok?content_type=text%2Fcsv&x=1`, {
    headers: { range: 'bytes=0-99', 'x-real-ip': '10.9.9.9', 'upstream-internal-request': 'true', public_base_url: 'http://evil.example' }
  })
  assert.equal(r.status, 200)
  const seen = lastSeen()
  assert.equal(seen.url, '/downloads/tok?content_type=text%2Fcsv&x=1')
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

test('POST /dev/jobs refuses what it cannot do', async () => {
  assert.equal((await postJson(`${proxy.info.internal}/dev/jobs`, { agent: 1, job: 'list' })).status, 404)
  assert.equal((await postJson(`${proxy.info.internal}/dev/jobs`, { agent: 4242 })).status, 400)
})
