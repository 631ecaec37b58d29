// AutoNAT v1 messages as js-libp2p's @libp2p/autonat encodes them: its own
// protobuf codec (the package exports only its service, so the generated
// codec is imported by path) and the varint length prefix.
import { encode as varint, decode as unvarint, encodingLength } from 'uint8-varint'
import { multiaddr } from '@multiformats/multiaddr'
import { Message } from './node_modules/@libp2p/autonat/dist/src/pb/index.js'

export const AUTONAT = '/libp2p/autonat/1.0.0'
export { Message }

export function encodeFrame (msg) {
  const body = Message.encode(msg)
  return Buffer.concat([Buffer.from(varint(body.length)), Buffer.from(body)])
}

// One length-prefixed message from the start of buf; null while incomplete.
export function decodeFrame (buf) {
  if (buf.length === 0) return null
  let len
  try { len = unvarint(buf) } catch { return null }
  const start = encodingLength(len)
  if (buf.length < start + len) return null
  return Message.decode(buf.subarray(start, start + len))
}

// A DIAL request for peerId (its multihash bytes) and address strings.
export function dialRequest (peerIdBytes, addrs) {
  return {
    type: Message.MessageType.DIAL,
    dial: { peer: { id: peerIdBytes, addrs: addrs.map((a) => multiaddr(a).bytes) } }
  }
}

export function describeResponse (msg) {
  return {
    type: msg.type,
    status: msg.dialResponse?.status,
    statusText: msg.dialResponse?.statusText,
    addr: msg.dialResponse?.addr ? multiaddr(msg.dialResponse.addr).toString() : undefined
  }
}

// Commands of the test peer for an AutoNAT server at `peer` (main.mjs
// --autonat, which also runs js-libp2p's AutoNAT service):
//   autonatVerify {peer, verify, priorFailures}
//       js-libp2p's own client step (askPeerToVerify) for the address
//       `verify`, reporting the service's verdict: "reachable", "unreachable"
//       or "undecided". The service only checks public addresses and counts
//       one answer per network segment (all of loopback is one), so the check
//       is driven directly; priorFailures stands for earlier answers of other
//       servers (the service wants 8 failures, or 1 success for a listen
//       address, before it decides).
//   autonatAsk {peer, as, addrs}   a DIAL from js's encoder (as: a peer id
//       string, ours by default); reports the answer's fields
//   autonatRaw {peer, hex}         raw bytes on a new stream; the answer or
//       {reset: true}
export function autonatCommands (node, { peerIdFromString }) {
  const svc = () => {
    const s = node.services.autoNAT
    if (s == null) throw new Error('start the test peer with --autonat')
    return s
  }
  const connTo = (peer) => {
    const c = node.getConnections(peerIdFromString(peer)).find((c) => c.status === 'open')
    if (c == null) throw new Error(`no connection to ${peer}`)
    return c
  }
  const exchange = async (peer, bytes, timeoutMs) => {
    const stream = await connTo(peer).newStream(AUTONAT, { signal: AbortSignal.timeout(timeoutMs) })
    stream.send(bytes)
    let got = Buffer.alloc(0)
    try {
      for await (const chunk of stream) {
        got = Buffer.concat([got, Buffer.from(chunk.subarray())])
        const msg = decodeFrame(got)
        if (msg != null) {
          await stream.close().catch(() => {})
          return { reset: false, ...describeResponse(msg) }
        }
      }
      return { reset: false, ended: true }
    } catch (err) {
      return { reset: true, error: err.message }
    }
  }
  return {
    async autonatVerify (cmd) {
      const s = svc()
      const conn = connTo(cmd.peer)
      const ma = multiaddr(cmd.verify)
      const seen = new Set()
      const results = {
        multiaddr: ma,
        success: 0,
        failure: cmd.priorFailures ?? 0,
        networkSegments: [],
        verifyingPeers: { has: (p) => seen.has(p.toString()), add: (p) => seen.add(p.toString()) },
        queue: { size: 0, abort () {} },
        type: cmd.type ?? 'transport'
      }
      s.dialResults.set(ma.toString(), results)
      // The service drops results for addresses its address manager does not
      // list whenever a peer connects (our server's dial-back is one): keep
      // this one until the answer is in.
      const cleanup = s.removeOutdatedMultiaddrResults
      s.removeOutdatedMultiaddrResults = () => {}
      try {
        await s.askPeerToVerify(conn, s.getNetworkSegment(conn.remoteAddr), {
          multiaddr: ma,
          signal: AbortSignal.timeout(cmd.timeoutMs ?? 20000)
        })
      } finally {
        s.removeOutdatedMultiaddrResults = cleanup
        s.dialResults.delete(ma.toString())
      }
      const verdict = results.result === true ? 'reachable' : results.result === false ? 'unreachable' : 'undecided'
      return { verdict, success: results.success, failure: results.failure }
    },
    async autonatAsk (cmd) {
      const id = peerIdFromString(cmd.as ?? node.peerId.toString()).toMultihash().bytes
      return exchange(cmd.peer, encodeFrame(dialRequest(id, cmd.addrs ?? [])), cmd.timeoutMs ?? 20000)
    },
    async autonatRaw (cmd) {
      return exchange(cmd.peer, Buffer.from(cmd.hex, 'hex'), cmd.timeoutMs ?? 20000)
    }
  }
}
