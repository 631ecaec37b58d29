// What a registered agent calls on the proxy (compliance batches, relayed
// requests) and the connection control of the driver API.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { parseBatch } from '../compliance.mjs'
import { startProxy, startAgent, fetchRaw, postJson } from './helpers.mjs'

// A download entry as the agent writes it: keys in order, empty ones left out.
const ENTRY = '{"job_name":"download","job_id":"0a1b2c3d4e5f607","status":"complete","src_server_type":"norvane_agent","site_id":3,"src_id":7,"path":"docs/a.txt","client_ip":"192.0.2.7","total_bytes_read":1000,"duration_ms":12,"started_at":"2024-03-05T14:07:09.5Z","finished_at":"2024-03-05T14:07:09.512Z","@timestamp":"2024-03-05T14:07:10Z"}'

test('compliance entries: the format the service reads', () => {
  const zero = '{"job_name":"list","job_id":"x","status":"canceled","started_at":"0001-01-01T00:00:00Z","finished_at":"2024-03-05T14:07:09Z","@timestamp":"2024-03-05T14:07:09Z"}'
  assert.deepEqual(parseBatch(`${ENTRY}\n${zero}\n`).problems, [])
  const swap = (a, b) => ENTRY.replace(a, '@@').replace(b, a).replace('@@', b)
  const cases = [
    [ENTRY, /does not end with a line feed/],
    [`${ENTRY.replace('"status":"complete",', '"status":"",')}\n`, /status is empty/],
    [`${swap('"site_id":3', '"src_id":7')}\n`, /out of order/],
    [`${ENTRY.replace('"src_id":7', '"src_id":"7"')}\n`, /src_id must be a number/],
    [`${ENTRY.replace(',"@timestamp":"2024-03-05T14:07:10Z"', '')}\n`, /@timestamp is missing/],
    [`${ENTRY.replace('"started_at":"2024-03-05T14:07:09.5Z"', '"started_at":"2024-03-05 14:07:09"')}\n`, /started_at must be an RFC 3339 time/],
    [`${ENTRY.replace('"started_at":"2024-03-05T14:07:09.5Z"', '"started_at":"2024-03-05T14:07:09.500Z"')}\n`, /trailing zeros/],
    [`${ENTRY.replace('{', '{"user":"x",')}\n`, /unknown key user/],
    ['{not json}\n', /not JSON/],
    ['', /empty batch/]
  ]
  for (const [text, re] of cases) assert.match(parseBatch(text).problems.join('\n'), re, text)
})

let proxy, agent
before(async () => {
  proxy = await startProxy()
  agent = await startAgent()
})
after(async () => {
  await agent?.stop()
  await proxy?.stop()
})

const ndjson = (body) => ({ path: '/send_compliance_logs', headers: { 'content-type': 'application/ndjson' }, body: Buffer.from(body) })

test('compliance batches: only from a registered agent; stored and reported; fault switches', async () => {
  const early = await agent.call(proxy.addr, ndjson(`${ENTRY}\n`))
  assert.equal(early.status, 403)
  await agent.register(proxy.addr)

  const ok = await agent.call(proxy.addr, ndjson(`${ENTRY}\n${ENTRY}\n`))
  assert.equal(ok.status, 200)
  const ev = await proxy.events.wait((e) => e.event === 'compliance')
  assert.equal(ev.count, 2)
  assert.equal(ev.agentId, 4242)
  assert.equal(ev.entries[0].path, 'docs/a.txt')
  const stored = JSON.parse((await fetchRaw(`${proxy.info.internal}/dev/compliance`)).body)
  assert.equal(stored.entries.length, 2)

  const bad = await agent.call(proxy.addr, ndjson(`${ENTRY.replace('"status":"complete",', '')}x\n`))
  assert.equal(bad.status, 400)
  const wrongType = await agent.call(proxy.addr, { ...ndjson(`${ENTRY}\n`), headers: { 'content-type': 'application/json' } })
  assert.equal(wrongType.status, 415)

  for (const mode of ['404', '500']) {
    await postJson(`${proxy.info.internal}/dev/faults`, { compliance: { mode } })
    assert.equal((await agent.call(proxy.addr, ndjson(`${ENTRY}\n`))).status, Number(mode))
  }
  await postJson(`${proxy.info.internal}/dev/faults`, { compliance: { mode: 'stall' } })
  const stalled = agent.call(proxy.addr, ndjson(`${ENTRY}\n`))
  await proxy.events.wait((e) => e.event === 'compliance:stalled')
  await postJson(`${proxy.info.internal}/dev/faults`, { compliance: { mode: 'none' } })
  // The stalled call ends only with the connection; closing it is the next test's business.
  stalled.catch(() => {})
})

test('relay: loopback targets only, Host from X-Forwarded-Host, status and body streamed back', async () => {
  const target = `${proxy.info.fixtures}/bytes/70000?seed=9`
  const r = await agent.call(proxy.addr, { method: 'GET', path: `/proxy?url=${encodeURIComponent(target)}`, headers: { 'x-forwarded-host': 'files.example:8443' } })
  assert.equal(r.status, 200)
  assert.equal(Buffer.byteLength(r.body, 'latin1') > 0, true)
  assert.equal(r.headers['content-length'], '70000')
  const ev = await proxy.events.wait((e) => e.event === 'relay' && e.url.endsWith('/bytes/70000'))
  assert.equal(ev.status, 200)
  assert.ok(!ev.url.includes('seed='), 'queries never reach events')

  const missing = await agent.call(proxy.addr, { method: 'GET', path: `/proxy?url=${encodeURIComponent(`${proxy.info.fixtures}/error/503?size=5000`)}` })
  assert.equal(missing.status, 503)
  assert.equal(missing.body.length, 5000)

  const echo = await agent.call(proxy.addr, {
    path: `/proxy?url=${encodeURIComponent(`${proxy.info.fixtures.replace('127.0.0.1', 'localhost')}/echo?a=1`)}`,
    headers: { 'x-forwarded-host': 'api.example', 'user-agent': 'agent-server/2.0.1846/4242/00:11:22:33:44:55', 'content-type': 'text/plain' },
    body: Buffer.from('relayed body')
  })
  const seen = JSON.parse(echo.body)
  assert.deepEqual([seen.method, seen.url, seen.headers.host, seen.headers['x-forwarded-host'], seen.headers['user-agent'], seen.length],
    ['POST', '/echo?a=1', 'api.example', undefined, 'agent-server/2.0.1846/4242/00:11:22:33:44:55', 12])

  for (const [url, status] of [['http://192.0.2.1/x', 403], ['http://example.com/', 403], ['http://[2001:db8::1]/', 403], ['ftp://127.0.0.1/x', 400], ['not a url', 400]]) {
    const refused = await agent.call(proxy.addr, { method: 'GET', path: `/proxy?url=${encodeURIComponent(url)}` })
    assert.equal(refused.status, status, url)
  }
})

test('connection control: list, close, refuse new connections for a while', async () => {
  const list = JSON.parse((await fetchRaw(`${proxy.info.internal}/dev/agents`)).body)
  assert.equal(list.agents[0].connected, true)
  const closed = proxy.events.next((e) => e.event === 'connection:close' && e.peer === agent.peerId, 'close')
  const r = await postJson(`${proxy.info.internal}/dev/agents/4242/close`, {})
  assert.ok(r.json.closed >= 1)
  await closed
  assert.equal(JSON.parse((await fetchRaw(`${proxy.info.internal}/dev/agents`)).body).agents[0].connected, false)
  assert.equal((await fetchRaw(`${proxy.info.public}/a/4242/downloads/x`)).status, 502)

  await postJson(`${proxy.info.internal}/dev/pause`, { seconds: 3600 })
  await assert.rejects(agent.dial(proxy.addr))
  await postJson(`${proxy.info.internal}/dev/pause`, { seconds: 0 })
  await agent.dial(proxy.addr)
})
