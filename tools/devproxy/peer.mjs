// A bare js-libp2p peer for tests that dial an agent in its listener mode:
// TCP (Noise, yamux) and QUIC v1 with identify, and one HTTP GET over a
// fresh "/libp2p-http" stream on a fresh connection.
import './polyfill.mjs'
import http from 'node:http'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { streamToDuplex } from './duplex.mjs'
import { LIBP2P_HTTP } from './service.mjs'

// The peer id a 32-byte hex seed gives (a proxy's identity file holds one).
export async function peerIdOfSeed (seedHex) {
  return peerIdFromPrivateKey(await generateKeyPairFromSeed('Ed25519', Buffer.from(seedHex, 'hex'))).toString()
}

// A started peer: the identity of seedHex, or a new random one.
export async function startPeer (seedHex) {
  const privateKey = seedHex
    ? await generateKeyPairFromSeed('Ed25519', Buffer.from(seedHex, 'hex'))
    : await generateKeyPair('Ed25519')
  const node = await createLibp2p({
    privateKey,
    transports: [tcp(), quic()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
  await node.start()
  return node
}

// Dials addr (with its /p2p/ part) on a connection of its own and asks
// GET path over "/libp2p-http". Resolves with { remoteAddr, status, body };
// rejects with why the stream or the exchange failed (an agent that refuses
// the peer resets the stream).
export async function httpGet (node, addr, path) {
  const conn = await node.dial(multiaddr(addr), { force: true })
  const remoteAddr = conn.remoteAddr.toString()
  const stream = await conn.newStream(LIBP2P_HTTP)
  const duplex = streamToDuplex(stream)
  return new Promise((resolve, reject) => {
    const req = http.request({ method: 'GET', path, headers: { host: 'agent' }, createConnection: () => duplex }, (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (d) => { body += d })
      res.on('end', () => resolve({ remoteAddr, status: res.statusCode, body }))
      res.on('error', reject)
    })
    req.on('error', reject)
    req.end()
  })
}
