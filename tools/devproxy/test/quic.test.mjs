import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { startProxy, startAgent } from './helpers.mjs'

let proxy, agent
after(async () => {
  await agent?.stop()
  await proxy?.stop()
})

test('QUIC v1: same identity as on TCP; a js-libp2p peer dials and registers over it', async () => {
  proxy = await startProxy(['--listen', '/ip4/127.0.0.1/udp/0/quic-v1'])
  const quicAddr = proxy.info.addrs.find((a) => a.includes('/quic-v1/'))
  assert.ok(quicAddr, proxy.info.addrs.join(' '))
  assert.ok(quicAddr.endsWith(`/p2p/${proxy.info.peerId}`), quicAddr)
  assert.ok(proxy.addr.endsWith(`/p2p/${proxy.info.peerId}`), proxy.addr)

  agent = await startAgent()
  const opened = proxy.events.wait((e) => e.event === 'connection:open' && e.peer === agent.peerId)
  const conn = await agent.dial(quicAddr)
  assert.match(conn.remoteAddr.toString(), /\/quic-v1\//)
  const ev = await opened
  assert.equal(ev.transport, 'quic')
  assert.match(ev.remoteAddr, /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/)

  // The registration runs over the QUIC connection just opened.
  const { second } = await agent.register(quicAddr)
  assert.deepEqual(second.json, { status: 'complete' })
  const reg = await proxy.events.wait((e) => e.event === 'registered' && e.peer === agent.peerId)
  assert.equal(reg.transport, 'quic')
})
