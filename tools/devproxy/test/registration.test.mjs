import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { publicKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromPublicKey } from '@libp2p/peer-id'
import { verifyNonceSignature } from '../service.mjs'
import { startProxy, startAgent, postJson, fetchRaw } from './helpers.mjs'

// RFC 8032, section 7.1, test 2: the one-byte message 0x72 ("r").
const RFC8032_PUB = '3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c'
const RFC8032_SIG = '92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00'

test('nonce signatures: RFC 8032 vector and a signature made in a fresh process', () => {
  const peer = peerIdFromPublicKey(publicKeyFromRaw(Buffer.from(RFC8032_PUB, 'hex'))).toString()
  const sig = Buffer.from(RFC8032_SIG, 'hex').toString('base64')
  assert.equal(verifyNonceSignature(peer, 'r', sig), true)
  assert.equal(verifyNonceSignature(peer, 's', sig), false, 'tampered nonce')

  // Signed by another Node process with nothing but node:crypto and seed 0x07...
  const nonce = 'bm9uY2UtZnJvbS10aGUtcHJveHk'
  const script = `const c=require('node:crypto');const k=c.createPrivateKey({key:Buffer.concat([Buffer.from('302e020100300506032b657004220420','hex'),Buffer.alloc(32,7)]),format:'der',type:'pkcs8'});` +
    `const pub=c.createPublicKey(k).export({format:'der',type:'spki'}).subarray(12);process.stdout.write(JSON.stringify({pub:pub.toString('hex'),sig:c.sign(null,Buffer.from(process.argv[1]),k).toString('base64')}))`
  const out = JSON.parse(execFileSync(process.execPath, ['-e', script, nonce], { encoding: 'utf8' }))
  const seedPeer = peerIdFromPublicKey(publicKeyFromRaw(Buffer.from(out.pub, 'hex'))).toString()
  assert.equal(verifyNonceSignature(seedPeer, nonce, out.sig), true)
  assert.equal(verifyNonceSignature(seedPeer, nonce + 'x', out.sig), false, 'tampered nonce')
  assert.equal(verifyNonceSignature(peer, nonce, out.sig), false, 'key of another peer')
  const unpadded = out.sig.replace(/=+$/, '')
  assert.equal(verifyNonceSignature(seedPeer, nonce, unpadded), false, 'standard base64 keeps its padding')
  assert.equal(verifyNonceSignature(seedPeer, nonce, Buffer.from(out.sig, 'base64').toString('base64url')), false, 'base64url is not standard base64')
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

async function setFaults (faults) {
  const r = await postJson(`${proxy.info.internal}/dev/faults`, faults)
  assert.equal(r.status, 200)
}

test('registration: nonce, signed call, complete; the agent is remembered', async () => {
  const { first, second } = await agent.register(proxy.addr)
  assert.equal(first.status, 200)
  assert.equal(first.json.status, 'in_setup')
  assert.ok(first.json.nonce.length >= 16)
  assert.equal(second.status, 200)
  assert.deepEqual(second.json, { status: 'complete' })
  const ev = await proxy.events.wait((e) => e.event === 'registered' && e.peer === agent.peerId)
  assert.equal(ev.agentId, 4242)
  assert.equal(ev.verified, true)
  assert.equal(ev.transport, 'tcp')
  const list = JSON.parse((await fetchRaw(`${proxy.info.internal}/dev/agents`)).body)
  const rec = list.agents.find((a) => a.peerId === agent.peerId)
  assert.deepEqual([rec.id, rec.hostname, rec.platform, rec.root, rec.permissionSet, rec.agentVersion, rec.connected],
    [4242, 'testhost', 'linux/amd64', '/srv/files', 'read_write', '2.0.1846', true])
  assert.equal(list.connections.find((c) => c.peer === agent.peerId).transport, 'tcp')
})

test('registration refusals: another peer id, bad signature, replayed nonce', async () => {
  const other = await agent.registerCall(proxy.addr, agent.registration({ peer_id: '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA' }))
  assert.equal(other.status, 403)
  assert.match(other.json.error, /authenticated peer/)

  const first = await agent.registerCall(proxy.addr, agent.registration())
  const bad = await agent.registerCall(proxy.addr, agent.registration({ signed_nonce: agent.signNonce(first.json.nonce + 'x') }))
  assert.equal(bad.status, 401)
  // The nonce answered one signed call; a right signature now comes too late.
  const late = await agent.registerCall(proxy.addr, agent.registration({ signed_nonce: agent.signNonce(first.json.nonce) }))
  assert.equal(late.status, 400)
})

test('registration fault switches', async (t) => {
  const cases = [
    { mode: 'forbidden', check: (r) => { assert.equal(r.status, 403); assert.equal(r.json, undefined); assert.match(r.body, /refused/) } },
    { mode: 'not-json', check: (r) => { assert.equal(r.status, 200); assert.throws(() => JSON.parse(r.body)) } },
    { mode: 'error', check: (r) => { assert.equal(r.status, 200); assert.match(r.json.error, /refused/) } },
    { mode: 'complete-at-once', check: (r) => assert.deepEqual(r.json, { status: 'complete' }) }
  ]
  for (const c of cases) {
    await t.test(c.mode, async () => {
      await setFaults({ register: { mode: c.mode } })
      c.check(await agent.registerCall(proxy.addr, agent.registration()))
    })
  }
  await t.test('in-setup-twice with a given nonce', async () => {
    await setFaults({ register: { mode: 'in-setup-twice', nonce: 'fixed-nonce' } })
    const { first, second } = await agent.register(proxy.addr)
    assert.deepEqual(first.json, { status: 'in_setup', nonce: 'fixed-nonce' })
    assert.equal(second.json.status, 'in_setup')
  })
  await t.test('drop, hang and drop-signed leave the call unanswered', async () => {
    await setFaults({ register: { mode: 'drop' } })
    await assert.rejects(agent.registerCall(proxy.addr, agent.registration()))
    await proxy.events.wait((e) => e.event === 'register:dropped' && e.peer === agent.peerId && !e.signed)

    await setFaults({ register: { mode: 'hang' } })
    const hung = agent.registerCall(proxy.addr, agent.registration())
    hung.catch(() => {})
    await proxy.events.wait((e) => e.event === 'register:hung' && e.peer === agent.peerId)
    const settled = await Promise.race([hung.then(() => 'answered', () => 'failed'), new Promise((resolve) => setTimeout(() => resolve('open'), 200))])
    assert.equal(settled, 'open', 'no answer while the connection stands')
    // Dropping the connection ends the hung call.
    for (const c of agent.node.getConnections()) c.abort(new Error('the test drops it'))
    await assert.rejects(hung)

    await setFaults({ register: { mode: 'drop-signed' } })
    const first = await agent.registerCall(proxy.addr, agent.registration())
    assert.equal(first.json.status, 'in_setup')
    await assert.rejects(agent.registerCall(proxy.addr, agent.registration({ signed_nonce: agent.signNonce(first.json.nonce) })))
    await proxy.events.wait((e) => e.event === 'register:dropped' && e.peer === agent.peerId && e.signed)
  })
  await t.test('delay', async () => {
    await setFaults({ register: { mode: 'none', nonce: null, delayMs: 150 } })
    const start = process.hrtime.bigint()
    const r = await agent.registerCall(proxy.addr, agent.registration())
    assert.equal(r.json.status, 'in_setup')
    assert.ok(process.hrtime.bigint() - start >= 150_000_000n, 'answered no earlier than the delay')
  })
  await setFaults({ register: { mode: 'none', nonce: null, delayMs: 0 } })
  const bad = await postJson(`${proxy.info.internal}/dev/faults`, { register: { mode: 'sometimes' } })
  assert.equal(bad.status, 400)
})
