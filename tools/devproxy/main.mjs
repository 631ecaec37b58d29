// The development proxy: plays the service's agent-proxy side on one machine,
// on loopback only, so the agent can be run, tested and shown end to end.
// Run it as: node tools/devproxy/main.mjs --help
// Node 20 lacks Promise.withResolvers; imports run in order, so this comes first.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { loadProxySeed, loadAgentConfig } from './keys.mjs'
import { LIBP2P_HTTP, createServiceServer, serveStream, describeConnection } from './service.mjs'
import { createFrontDoor } from './frontdoor.mjs'
import { createFixtures } from './fixtures.mjs'

const HELP = `Usage: node tools/devproxy/main.mjs [flags]

Plays the service's agent-proxy side on loopback: a libp2p peer the agent
dials and registers with, two HTTP front doors that forward to the agent, a
driver API that submits jobs with session tokens minted from the agent's key,
and loopback fixtures. Events are printed as JSON lines on stdout.

Identity and listeners:
  --seed HEX               proxy identity: a 64-hex-digit Ed25519 seed
  --key-file PATH          proxy identity file (hex seed), created owner-only
                           with a random seed when missing (default ./devproxy.key)
  --listen MA              libp2p listen address (TCP or QUIC v1), loopback only;
                           repeatable (default /ip4/127.0.0.1/tcp/8801 and
                           /ip4/127.0.0.1/udp/8801/quic-v1)
  --public-port N          public front door port on 127.0.0.1 (default 8780; 0 picks one)
  --internal-port N        internal front door and driver API port (default 8781; 0 picks one)
  --fixtures-port N        loopback fixtures port on 127.0.0.1 and ::1 (default 8782; 0 picks one)
  --advertise-host HOST    host put into PUBLIC_BASE_URL / INTERNAL_BASE_URL (default 127.0.0.1)
  --print-peer-id          print the proxy's peer id and exit

Agents and tokens:
  --agent-config PATH      an agent's configuration file (JSON or TOML); its
                           private_key signs the session tokens of /dev/jobs; repeatable
  --site-id N              site_id put into job src objects (default 1)
  --token-seconds N        validity of minted session tokens (default 300)

Fault injection (also settable at run time with POST /dev/faults, for example
{"register": {"mode": "forbidden"}}, {"compliance": {"mode": "stall"}},
{"bandwidth": {"status": 500}}):
  --register-fault MODE    forbidden (403 with a body), not-json (200, body not JSON),
                           error (200 with "error"), in-setup-twice (answer the signed
                           call with in_setup again), complete-at-once (complete
                           without a nonce), drop (close the connection without
                           answering), hang (never answer), drop-signed (hand out the
                           nonce, then close the connection on the signed call),
                           none (default)
  --register-delay-ms N    wait before answering a registration
  --register-nonce TEXT    hand out this nonce instead of a random one
  --compliance-fault MODE  404, 500, stall (never answer), none (default)
  --compliance-delay-ms N  wait before answering a compliance batch

Fixtures:
  --static-dir DIR         files served under /static/ by the fixtures server
  --doh-record NAME=ADDR   A or AAAA answer of the DNS-over-HTTPS endpoint; repeatable
  --latest-version TEXT    body of /version.txt (default "2.0.1846 2024-01-01T00:00:00Z")

  --help                   this text

Libp2p peer: TCP with Noise and yamux, QUIC v1, identify, ping; serves over "/libp2p-http":
  POST /register_agent, POST /send_compliance_logs, * /proxy?url=

Front doors (agentId: the registered remote server id, or the peer id):
  public   http://HOST:PUBLIC/a/<agentId>/downloads/...  /uploads/...
  internal http://HOST:INTERNAL/a/<agentId>/downloads/... /uploads/... /norvane_rpc... /ping

Driver API on the internal port:
  POST /dev/jobs {"agent", "job", "params", "settings"?, "client_ip"?, "token"?}
                              submits POST /norvane_rpc to the agent and answers
                              with the agent's answer. params.src is filled
                              (server_type norvane_agent, root "", name, the
                              agent's remote_server_id, --site-id, a fresh
                              access_token); keys given in params.src win.
                              client_ip binds the token (aud), is copied into
                              params and sent as X-Real-IP. settings defaults to
                              {"response_seconds": 10}. token: {"expires_in",
                              "issued_offset"} in seconds, for expired or
                              future tokens.
  GET  /dev/agents            registered agents and open connections
  POST /dev/agents/<id>/close close the agent's connections
  POST /dev/pause {"seconds"} refuse inbound libp2p connections for a while
  GET|POST /dev/faults        read or change the fault switches
  GET  /dev/compliance        every compliance entry received

Events (one JSON object per line on stdout, key "event"): listening,
connection:open, connection:close, register:nonce, register:refused,
register:dropped, register:hung, registered, compliance, compliance:invalid,
compliance:stalled, relay, relay:refused, forward, job, pause, fixture, sentry, bandwidth, fatal.
`

const REGISTER_MODES = ['none', 'forbidden', 'not-json', 'error', 'in-setup-twice', 'complete-at-once', 'drop', 'hang', 'drop-signed']
const COMPLIANCE_MODES = ['none', '404', '500', 'stall']

function parsePort (v, flag) {
  const n = Number(v)
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${flag}: not a port number: ${v}`)
  return n
}

function parseMs (v, flag) {
  const n = Number(v)
  if (!Number.isFinite(n) || n < 0) throw new Error(`${flag}: not a number of milliseconds: ${v}`)
  return n
}

function parseArgs (argv) {
  const o = {
    listen: [],
    keyFile: 'devproxy.key',
    agentConfigs: [],
    publicPort: 8780,
    internalPort: 8781,
    fixturesPort: 8782,
    advertiseHost: '127.0.0.1',
    siteId: 1,
    tokenSeconds: 300,
    register: { mode: 'none', delayMs: 0, nonce: undefined },
    compliance: { mode: 'none', delayMs: 0 },
    dohRecords: [],
    latestVersion: '2.0.1846 2024-01-01T00:00:00Z'
  }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`)
      return argv[++i]
    }
    switch (a) {
      case '--help': case '-h': o.help = true; break
      case '--print-peer-id': o.printPeerId = true; break
      case '--seed': o.seed = val(); break
      case '--key-file': o.keyFile = val(); break
      case '--listen': o.listen.push(val()); break
      case '--public-port': o.publicPort = parsePort(val(), a); break
      case '--internal-port': o.internalPort = parsePort(val(), a); break
      case '--fixtures-port': o.fixturesPort = parsePort(val(), a); break
      case '--advertise-host': o.advertiseHost = val(); break
      case '--agent-config': o.agentConfigs.push(val()); break
      case '--site-id': o.siteId = Number(val()); break
      case '--token-seconds': o.tokenSeconds = Number(val()); break
      case '--register-fault': o.register.mode = val(); break
      case '--register-delay-ms': o.register.delayMs = parseMs(val(), a); break
      case '--register-nonce': o.register.nonce = val(); break
      case '--compliance-fault': o.compliance.mode = val(); break
      case '--compliance-delay-ms': o.compliance.delayMs = parseMs(val(), a); break
      case '--static-dir': o.staticDir = val(); break
      case '--doh-record': o.dohRecords.push(val()); break
      case '--latest-version': o.latestVersion = val(); break
      default: throw new Error(`unknown argument ${a} (see --help)`)
    }
  }
  if (!REGISTER_MODES.includes(o.register.mode)) throw new Error(`--register-fault: one of ${REGISTER_MODES.join(', ')}`)
  if (!COMPLIANCE_MODES.includes(o.compliance.mode)) throw new Error(`--compliance-fault: one of ${COMPLIANCE_MODES.join(', ')}`)
  if (o.listen.length === 0) o.listen.push('/ip4/127.0.0.1/tcp/8801', '/ip4/127.0.0.1/udp/8801/quic-v1')
  for (const ma of o.listen) {
    if (!/^\/(ip4\/127\.\d+\.\d+\.\d+|ip6\/::1)\//.test(ma)) throw new Error(`--listen ${ma}: the development proxy listens on loopback only`)
  }
  if (!Number.isInteger(o.siteId)) throw new Error('--site-id: not an integer')
  if (!(o.tokenSeconds > 0)) throw new Error('--token-seconds: must be positive')
  return o
}

// A reader that went away (a closed pipe) must not end the proxy.
process.stdout.on('error', () => {})

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function createState (opts, node) {
  const state = {
    node,
    emit,
    now: () => Date.now(),
    agents: new Map(), // peer id -> registration record
    agentKeys: new Map(), // peer id -> key from an agent configuration
    pendingNonces: new Map(),
    compliance: [],
    pausedUntil: 0,
    siteId: opts.siteId,
    tokenSeconds: opts.tokenSeconds,
    faults: { register: { ...opts.register }, compliance: { ...opts.compliance } },
    ports: {},
    publicOrigin: () => `http://${opts.advertiseHost}:${state.ports.public}`,
    internalOrigin: () => `http://${opts.advertiseHost}:${state.ports.internal}`,
    register (record) {
      state.agents.set(record.peerId, { ...record, registeredAt: new Date(state.now()).toISOString() })
      emit({ event: 'registered', agentId: record.id, peer: record.peerId, verified: record.verified, transport: record.transport, agentVersion: record.agentVersion, hostname: record.hostname, platform: record.platform, root: record.root, permissionSet: record.permissionSet, hasKey: state.agentKeys.has(record.peerId) })
    },
    isRegistered: (peer) => state.agents.has(peer),
    agentIdOf: (peer) => state.agents.get(peer)?.id,
    findAgent (which) {
      const all = [...state.agents.values()]
      if (which === undefined || which === null || which === '') return all.length === 1 ? all[0] : undefined
      const text = String(which)
      return state.agents.get(text) ?? all.filter((a) => String(a.id) === text).pop()
    },
    setFaults (ask) {
      for (const [part, modes] of [['register', REGISTER_MODES], ['compliance', COMPLIANCE_MODES]]) {
        const s = ask[part]
        if (!s) continue
        if (s.mode !== undefined && !modes.includes(s.mode)) throw Object.assign(new Error(`${part}.mode: one of ${modes.join(', ')}`), { status: 400 })
        Object.assign(state.faults[part], s)
      }
      if (ask.bandwidth) {
        const status = ask.bandwidth.status
        if (!Number.isInteger(status) || status < 200 || status > 599) throw Object.assign(new Error('bandwidth.status: an HTTP status'), { status: 400 })
        state.faults.bandwidth.status = status
      }
      emit({ event: 'faults', ...state.faults })
    }
  }
  return state
}

function listen (server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => { server.off('error', reject); resolve(server.address().port) })
  })
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  if (opts.help) {
    process.stdout.write(HELP)
    return
  }
  const privateKey = await generateKeyPairFromSeed('Ed25519', loadProxySeed(opts))
  if (opts.printPeerId) {
    process.stdout.write(peerIdFromPrivateKey(privateKey).toString() + '\n')
    return
  }
  const agentConfigs = await Promise.all(opts.agentConfigs.map(loadAgentConfig))

  let state
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: opts.listen },
    // QUIC v1 brings its own TLS and streams; Noise and yamux serve TCP.
    transports: [tcp(), quic()],
    connectionEncrypters: [noise()],
    // A stream's receive window never outgrows its read buffer (4 MiB): with
    // yamux's default 16 MiB window a paused reader (a slow front-door
    // client) let the agent send more than the buffer holds, and the stream
    // was aborted while the agent logged the download complete.
    streamMuxers: [yamux({
      maxInboundStreams: 1024,
      maxOutboundStreams: 1024,
      streamOptions: { maxStreamWindowSize: 4 * 1024 * 1024, maxReadBufferLength: 4 * 1024 * 1024 }
    })],
    nodeInfo: { userAgent: 'norvane-devproxy/0.1.0' },
    connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000 },
    connectionGater: { denyInboundConnection: () => state !== undefined && state.now() < state.pausedUntil },
    services: { identify: identify(), ping: ping() }
  })
  state = createState(opts, node)
  for (const a of agentConfigs) state.agentKeys.set(a.peerId, a)

  node.addEventListener('connection:open', (e) => emit({ event: 'connection:open', ...describeConnection(e.detail) }))
  node.addEventListener('connection:close', (e) => emit({ event: 'connection:close', ...describeConnection(e.detail) }))
  const service = createServiceServer(state)
  await node.handle(LIBP2P_HTTP, (stream, connection) => serveStream(service, stream, connection), { maxInboundStreams: 1024 })
  await node.start()

  const publicDoor = createFrontDoor(state, 'public')
  const internalDoor = createFrontDoor(state, 'internal')
  state.ports.public = await listen(publicDoor, opts.publicPort, '127.0.0.1')
  state.ports.internal = await listen(internalDoor, opts.internalPort, '127.0.0.1')
  const fixtures = await createFixtures(state, opts)

  emit({
    event: 'listening',
    peerId: node.peerId.toString(),
    addrs: node.getMultiaddrs().map(String),
    public: state.publicOrigin(),
    internal: state.internalOrigin(),
    fixtures: fixtures.origin,
    agents: agentConfigs.map((a) => ({ id: a.id, peer: a.peerId, config: a.path }))
  })

  const stop = async () => {
    publicDoor.close()
    internalDoor.close()
    fixtures.close()
    await node.stop()
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

main().catch((err) => {
  emit({ event: 'fatal', error: err.message })
  process.stderr.write(`devproxy: ${err.message}\n`)
  process.exit(1)
})
