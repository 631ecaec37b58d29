// Writes AutoNAT v1 frames made by js-libp2p's encoder into a folder (the
// fuzz seeds in fuzz/corpus/autonat, also read by tests/p2p/autonat_test.cpp):
//   node --import ./polyfill.mjs autonat_corpus.mjs ../../fuzz/corpus/autonat
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { Message, encodeFrame, dialRequest } from './autonat.mjs'

const dir = process.argv[2]
if (!dir) throw new Error('usage: autonat_corpus.mjs DIR')
const key = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(7))
const id = peerIdFromPrivateKey(key)
const S = Message.ResponseStatus
const frames = {
  dial_request: dialRequest(id.toMultihash().bytes, [
    '/ip4/127.0.0.1/tcp/4001',
    '/ip4/127.0.0.1/udp/4001/quic-v1',
    `/ip4/127.0.0.1/tcp/4002/p2p/${id}`
  ]),
  dial_response_ok: {
    type: Message.MessageType.DIAL_RESPONSE,
    dialResponse: { status: S.OK, addr: multiaddr('/ip4/127.0.0.1/tcp/4001').bytes }
  },
  dial_response_error: {
    type: Message.MessageType.DIAL_RESPONSE,
    dialResponse: { status: S.E_DIAL_ERROR, statusText: 'dial failed', addr: multiaddr('/ip4/127.0.0.1/tcp/4001').bytes }
  },
  dial_response_refused: { type: Message.MessageType.DIAL_RESPONSE, dialResponse: { status: S.E_DIAL_REFUSED, statusText: 'no dialable addresses' } },
  dial_response_bad_request: { type: Message.MessageType.DIAL_RESPONSE, dialResponse: { status: S.E_BAD_REQUEST, statusText: 'missing peer info' } },
  dial_response_internal_error: { type: Message.MessageType.DIAL_RESPONSE, dialResponse: { status: S.E_INTERNAL_ERROR } }
}
for (const [name, msg] of Object.entries(frames)) writeFileSync(join(dir, `${name}.bin`), encodeFrame(msg))
console.log(JSON.stringify({ peerId: id.toString(), files: Object.keys(frames) }))
