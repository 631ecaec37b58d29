import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { patternBytes } from '../pattern.mjs'
import { startProxy, fetchRaw, postJson, tempDir } from './helpers.mjs'

let proxy, base
before(async () => {
  const dir = tempDir()
  writeFileSync(join(dir, 'hello.txt'), 'hello fixtures\n')
  proxy = await startProxy(['--static-dir', dir, '--doh-record', 'dev.norvane.test=127.0.0.1', '--doh-record', 'dev.norvane.test=::1',
    '--latest-version', '2.0.1900 2024-06-01T10:00:00Z'])
  base = proxy.info.fixtures
})
after(async () => { await proxy?.stop() })

test('files: static folder confined, pattern bytes, redirects, cut-short and large error bodies', async () => {
  assert.equal((await fetchRaw(`${base}/static/hello.txt`)).body.toString(), 'hello fixtures\n')
  assert.equal((await fetchRaw(`${base}/static/..%2f..%2fetc%2fpasswd`)).status, 403)
  assert.ok((await fetchRaw(`${base}/bytes/1000?seed=4`)).body.equals(patternBytes(1000, 4)))

  const hop = await fetchRaw(`${base}/redirects/3?x=1`)
  assert.deepEqual([hop.status, hop.headers.location], [302, '/redirects/2?x=1'])
  const to = await fetchRaw(`${base}/redirect?to=${encodeURIComponent(base.replace('127.0.0.1', 'localhost') + '/bytes/5')}&status=307`)
  assert.equal(to.status, 307)
  assert.equal((await fetchRaw(`${base}/redirect?to=${encodeURIComponent('http://192.0.2.1/')}`)).status, 400)

  const cut = await fetchRaw(`${base}/truncated/1000?send=300`).catch((err) => err)
  assert.ok(cut instanceof Error, 'a body shorter than its Content-Length fails')
  const big = await fetchRaw(`${base}/error/500?size=200000`)
  assert.deepEqual([big.status, big.body.length], [500, 200000])
})

test('DNS-over-HTTPS: a hand-made A query answered from the table; unknown names NXDOMAIN', async () => {
  // id 0xbeef, RD, one question dev.norvane.test A IN.
  const name = Buffer.concat(['dev', 'norvane', 'test'].map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)])).concat([Buffer.from([0])]))
  const query = (n, type) => Buffer.concat([Buffer.from('beef01000001000000000000', 'hex'), n, Buffer.from([0, type, 0, 1])])
  const r = await fetchRaw(`${base}/dns-query?dns=${query(name, 1).toString('base64url')}`, { headers: { accept: 'application/json' } })
  assert.equal(r.headers['content-type'], 'application/dns-message')
  const msg = r.body
  assert.equal(msg.readUInt16BE(0), 0xbeef)
  assert.equal(msg.readUInt16BE(2) & 0x800f, 0x8000, 'a response without error')
  assert.equal(msg.readUInt16BE(6), 1, 'one answer: the A record only')
  assert.deepEqual([...msg.subarray(msg.length - 4)], [127, 0, 0, 1])

  const aaaa = (await fetchRaw(`${base}/dns-query`, { method: 'POST', headers: { 'content-type': 'application/dns-message' }, body: query(name, 28) })).body
  assert.equal(aaaa.readUInt16BE(6), 1)
  assert.equal(aaaa.subarray(aaaa.length - 16).toString('hex'), '00000000000000000000000000000001')

  const other = Buffer.concat([Buffer.from([5]), Buffer.from('other'), Buffer.from([4]), Buffer.from('test'), Buffer.from([0])])
  const nx = (await fetchRaw(`${base}/dns-query?dns=${query(other, 1).toString('base64url')}`)).body
  assert.equal(nx.readUInt16BE(2) & 0xf, 3)
})

test('version file, error-report envelopes, bandwidth reports', async () => {
  const v = await fetchRaw(`${base}/builds/norvane-agent-server/latest/version.txt`)
  assert.equal(v.body.toString(), '2.0.1900 2024-06-01T10:00:00Z\n')

  const event = JSON.stringify({ event_id: '9ec79c33ec9942ab8353589fcb2e04dc', level: 'fatal', message: 'boom' })
  const envelope = `{"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","sent_at":"2024-06-01T10:00:00Z"}\n{"type":"event","length":${Buffer.byteLength(event)}}\n${event}\n{"type":"session"}\n{"status":"crashed"}\n`
  const sent = await fetchRaw(`${base}/api/42/envelope/`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-sentry-envelope', 'content-encoding': 'gzip', 'x-sentry-auth': 'Sentry sentry_key=abc' },
    body: gzipSync(envelope)
  })
  assert.equal(sent.status, 200)
  const ev = await proxy.events.wait((e) => e.event === 'sentry')
  assert.deepEqual([ev.project, ev.eventId, ev.items], ['42', '9ec79c33ec9942ab8353589fcb2e04dc', ['event', 'session']])
  const got = JSON.parse((await fetchRaw(`${base}/_received`)).body)
  assert.equal(got.sentry[0].items[0].payload.message, 'boom')
  assert.ok(!JSON.stringify(got).includes('sentry_key'), 'report keys are not kept')

  const report = (key) => fetchRaw(`${base}/api/rest/v1/sync_bandwidth_snapshots/create_batch`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-hobrin-auth': key },
    body: Buffer.from(JSON.stringify({ sync_bandwidth_snapshots: [{ remote_server_id: 7, sync_bytes_sent: 100, sync_bytes_received: 50 }] }))
  })
  assert.equal((await report('abcdefghijklmnopqrstu')).status, 201)
  assert.equal((await report('short')).status, 401)
  await postJson(`${proxy.info.internal}/dev/faults`, { bandwidth: { status: 200 } })
  assert.equal((await report('abcdefghijklmnopqrstu')).status, 200)
  assert.equal(JSON.parse((await fetchRaw(`${base}/_received`)).body).bandwidth.length, 1, 'only accepted reports are kept')
})
