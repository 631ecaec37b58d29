// The js-libp2p test peer: an independent libp2p implementation (TCP, Noise,
// yamux, QUIC v1, identify, ping, perf, HTTP over "/libp2p-http") driven by commands,
// reporting everything as JSON lines on stdout.
//
//   node --import ./polyfill.mjs main.mjs [--listen MA]... [--seed HEX32]
//        [--exec JSON]... [--exit | --no-stdin] [--agent TEXT] [--autonat]
//
// Commands (argv --exec, or one JSON object per line on stdin) carry an
// optional "id" echoed in their result line {"id", "ok", ...}. A command
// addresses a peer with "peer" (a peer id already connected) or "addr" (a
// multiaddr ending in /p2p/<id>):
//   dial {addr}                     connect, report connection details
//   identify {peer|addr}            run identify, report what the remote said
//   ping {peer|addr}                round-trip time in ms
//   http {peer|addr, method, path, host, headers, bodySize, seed, body}
//   halfClosedHttp {peer|addr, request}  raw request text, then close the
//                                   write side; report how the answer ended
//   perf {peer|addr, upload, download}
//   connectTime {addr, count}       dial to first stream (a ping) on a new
//                                   connection each time: mean/median ms
//   echo {peer|addr, n, size, seed} n concurrent echo streams with half-close
//   reset {peer|addr, protocol}     open a stream, send a little, reset it
//   expectReset {peer|addr, protocol} send a little, report how reading ended
//   hangup {peer}                   close all connections to the peer
//   connections                     list open connections
//   autonatVerify, autonatAsk, autonatRaw (with --autonat; see autonat.mjs)
//   quit
// Events: connection:open, connection:close, identify, echo:*, reset-me:*.
import { createInterface } from 'node:readline'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { PERF, ECHO, RESET_ME, perfServer, perfClient, echoServer, resetMeServer, sendAll, drain } from './protocols.mjs'
import { LIBP2P_HTTP, createHttpServer, serveStream, request } from './http.mjs'
import { patternBytes } from './pattern.mjs'
import { autoNAT } from '@libp2p/autonat'
import { autonatCommands } from './autonat.mjs'

const STREAM_LIMITS = { maxInboundStreams: 1024, maxOutboundStreams: 1024 }

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function parseArgs (argv) {
  const opts = { listen: [], exec: [], seed: undefined, exit: false, agent: 'norvane-testpeer/0.1.0' }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--listen') opts.listen.push(argv[++i])
    else if (a === '--seed') opts.seed = argv[++i]
    else if (a === '--exec') opts.exec.push(argv[++i])
    else if (a === '--agent') opts.agent = argv[++i]
    else if (a === '--exit') opts.exit = true
    else if (a === '--no-stdin') opts.noStdin = true
    else if (a === '--autonat') opts.autonat = true
    else throw new Error(`unknown argument ${a}`)
  }
  return opts
}

function describeConnection (c) {
  return {
    peer: c.remotePeer.toString(),
    remoteAddr: c.remoteAddr.toString(),
    direction: c.direction,
    encryption: c.encryption,
    multiplexer: c.multiplexer,
    status: c.status
  }
}

function target (cmd) {
  if (cmd.addr) return multiaddr(cmd.addr)
  if (cmd.peer) return peerIdFromString(cmd.peer)
  throw new Error('command needs "peer" or "addr"')
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const privateKey = opts.seed
    ? await generateKeyPairFromSeed('Ed25519', Buffer.from(opts.seed, 'hex'))
    : await generateKeyPair('Ed25519')

  const node = await createLibp2p({
    privateKey,
    addresses: { listen: opts.listen },
    // QUIC v1 carries its own TLS and streams; the rest applies to TCP.
    transports: [tcp(), quic()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux({ maxInboundStreams: 1024, maxOutboundStreams: 1024 })],
    nodeInfo: { userAgent: opts.agent },
    connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000 },
    services: {
      identify: identify(),
      ping: ping(),
      ...(opts.autonat ? { autoNAT: autoNAT() } : {})
    }
  })

  node.addEventListener('connection:open', (e) => emit({ event: 'connection:open', ...describeConnection(e.detail) }))
  node.addEventListener('connection:close', (e) => emit({ event: 'connection:close', ...describeConnection(e.detail) }))
  const identified = new Map()
  node.addEventListener('peer:identify', (e) => {
    const r = e.detail
    const info = {
      peer: r.peerId.toString(),
      agentVersion: r.agentVersion,
      protocolVersion: r.protocolVersion,
      protocols: r.protocols,
      listenAddrs: r.listenAddrs.map(String),
      observedAddr: r.observedAddr?.toString()
    }
    identified.set(info.peer, info)
    emit({ event: 'identify', ...info })
  })

  const httpServer = createHttpServer()
  await node.handle(LIBP2P_HTTP, (stream, connection) => serveStream(httpServer, stream, connection), STREAM_LIMITS)
  await node.handle(PERF, (stream) => perfServer(stream).catch((err) => emit({ event: 'perf:error', error: err.message })), STREAM_LIMITS)
  await node.handle(ECHO, (stream) => echoServer(stream, emit), STREAM_LIMITS)
  await node.handle(RESET_ME, (stream) => resetMeServer(stream, emit), STREAM_LIMITS)

  await node.start()
  emit({ event: 'listening', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

  const commands = {
    async dial (cmd) {
      const c = await node.dial(target(cmd), { signal: AbortSignal.timeout(cmd.timeoutMs ?? 10000) })
      return describeConnection(c)
    },
    // What the remote said in the identify exchange js-libp2p runs on every
    // new connection (a second concurrent identify stream would be refused).
    async identify (cmd) {
      const t = target(cmd)
      const peer = typeof t.toMultihash === 'function' ? t.toString() : (await node.dial(t)).remotePeer.toString()
      const deadline = Date.now() + (cmd.timeoutMs ?? 10000)
      while (!identified.has(peer)) {
        if (Date.now() > deadline) throw new Error(`no identify result from ${peer}`)
        await new Promise((resolve) => setTimeout(resolve, 20))
      }
      return identified.get(peer)
    },
    async ping (cmd) {
      return { rtt: await node.services.ping.ping(target(cmd)) }
    },
    async http (cmd) {
      const stream = await node.dialProtocol(target(cmd), LIBP2P_HTTP, STREAM_LIMITS)
      let body
      if (cmd.bodySize != null) body = patternBytes(cmd.bodySize, cmd.seed ?? 1)
      else if (cmd.body != null) body = Buffer.from(cmd.body)
      const host = cmd.host ?? stream.id
      return request(stream, { method: cmd.method, path: cmd.path, host, headers: cmd.headers, body })
    },
    async halfClosedHttp (cmd) {
      const stream = await node.dialProtocol(target(cmd), LIBP2P_HTTP, STREAM_LIMITS)
      const reading = drain(stream, { keep: true }).then((got) => ({ got }), (err) => ({ err }))
      stream.send(Buffer.from(cmd.request))
      let closeError
      try { await stream.close() } catch (err) { closeError = err.message }
      const { got, err } = await reading
      if (err) return { reset: true, error: err.message, closeError }
      const end = got.data.indexOf('\r\n\r\n')
      const body = end < 0 ? Buffer.alloc(0) : got.data.subarray(end + 4)
      return {
        reset: false,
        closeError,
        head: end < 0 ? got.data.toString('latin1') : got.data.subarray(0, end).toString('latin1'),
        bodyLength: body.length,
        bodySha256: createHash('sha256').update(body).digest('hex')
      }
    },
    async connectTime (cmd) {
      const ma = multiaddr(cmd.addr)
      const ms = []
      for (let i = 0; i < (cmd.count ?? 50); i++) {
        const start = process.hrtime.bigint()
        const c = await node.dial(ma)
        await node.services.ping.ping(c.remotePeer)
        ms.push(Number(process.hrtime.bigint() - start) / 1e6)
        await node.hangUp(c.remotePeer)
        while (node.getConnections(c.remotePeer).length > 0) await new Promise((resolve) => setTimeout(resolve, 1))
      }
      ms.sort((a, b) => a - b)
      return { count: ms.length, meanMs: ms.reduce((a, b) => a + b, 0) / ms.length, medianMs: ms[ms.length >> 1], minMs: ms[0] }
    },
    async perf (cmd) {
      const stream = await node.dialProtocol(target(cmd), PERF, STREAM_LIMITS)
      return perfClient(stream, cmd.upload ?? 0, cmd.download ?? 0)
    },
    async echo (cmd) {
      const n = cmd.n ?? 1
      const size = cmd.size ?? 1024
      const t = target(cmd)
      const one = async (i) => {
        const stream = await node.dialProtocol(t, ECHO, STREAM_LIMITS)
        const data = patternBytes(size, (cmd.seed ?? 1) + i)
        const reading = drain(stream, { keep: true })
        await sendAll(stream, data)
        await stream.close()
        const got = await reading
        if (!got.data.equals(data)) throw new Error(`echo stream ${i}: got ${got.length} bytes back, not the ${size} sent`)
        return stream
      }
      const streams = await Promise.all(Array.from({ length: n }, (_, i) => one(i)))
      return { streams: streams.length, connections: node.getConnections().length }
    },
    async reset (cmd) {
      const stream = await node.dialProtocol(target(cmd), cmd.protocol ?? ECHO, STREAM_LIMITS)
      stream.send(Buffer.from('about to reset'))
      await new Promise((resolve) => setTimeout(resolve, cmd.delayMs ?? 100))
      stream.abort(new Error('reset by the test peer'))
      return { status: stream.status }
    },
    async expectReset (cmd) {
      const stream = await node.dialProtocol(target(cmd), cmd.protocol ?? RESET_ME, STREAM_LIMITS)
      stream.send(Buffer.from('please reset this stream'))
      try {
        const got = await drain(stream)
        return { reset: false, bytes: got.length }
      } catch (err) {
        return { reset: true, error: err.message, name: err.name }
      }
    },
    async hangup (cmd) {
      await node.hangUp(peerIdFromString(cmd.peer))
      return {}
    },
    async connections () {
      return { connections: node.getConnections().map(describeConnection) }
    },
    async quit () {
      setImmediate(async () => { await node.stop(); process.exit(0) })
      return {}
    }
  }

  if (opts.autonat) Object.assign(commands, autonatCommands(node, { peerIdFromString }))

  const run = async (line) => {
    let cmd
    try {
      cmd = JSON.parse(line)
    } catch (err) {
      emit({ ok: false, error: `bad command line: ${err.message}` })
      return
    }
    const fn = commands[cmd.cmd]
    if (!fn) {
      emit({ id: cmd.id, cmd: cmd.cmd, ok: false, error: `unknown command ${cmd.cmd}` })
      return
    }
    try {
      emit({ id: cmd.id, cmd: cmd.cmd, ok: true, ...(await fn(cmd)) })
    } catch (err) {
      emit({ id: cmd.id, cmd: cmd.cmd, ok: false, error: err.message, name: err.name })
    }
  }

  for (const line of opts.exec) await run(line)
  if (opts.exit) {
    await node.stop()
    process.exit(0)
  }
  if (opts.noStdin) {
    process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
    return
  }
  const rl = createInterface({ input: process.stdin })
  rl.on('line', (line) => { if (line.trim() !== '') run(line) })
  rl.on('close', async () => { await node.stop(); process.exit(0) })
}

main().catch((err) => {
  emit({ event: 'fatal', error: err.message, stack: err.stack })
  process.exit(1)
})
