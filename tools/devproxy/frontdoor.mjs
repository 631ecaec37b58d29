// The two front doors people and tests use: HTTP on loopback ports, each
// request forwarded to a registered agent over a fresh "/libp2p-http" stream
// on the agent's own connection. The public door speaks for end users (their
// address in X-Real-IP, never an internal mark); the internal door speaks for
// the service itself and also carries the driver API under /dev/.
import http from 'node:http'
import { pipeline } from 'node:stream'
import { randomUUID } from 'node:crypto'
import { streamToDuplex } from './duplex.mjs'
import { LIBP2P_HTTP, describeConnection } from './service.mjs'
import { mintAccessToken } from './token.mjs'
import { HttpError, readBody, sendJson, endToEndHeaders, callerAddress } from './util.mjs'

const STREAM_LIMITS = { maxOutboundStreams: 1024 }
const TRANSFER_RE = /^\/(downloads|uploads)(\/|$)/
const INTERNAL_RE = /^\/(downloads|uploads|norvane_rpc|ping)(\/|$|\?)/
// Headers only the proxy may set on what it forwards.
const PROXY_HEADERS = ['x-real-ip', 'upstream-internal-request', 'public_base_url', 'internal_base_url', 'x-proxy-request-received-at']

async function openAgentStream (state, agent) {
  const conns = state.node.getConnections().filter((c) => c.remotePeer.toString() === agent.peerId && c.status === 'open')
  if (conns.length === 0) throw new HttpError(502, `agent ${agent.id} is not connected`)
  // Prefer the connection the agent registered on.
  const conn = conns.find((c) => c.id === agent.connectionId) ?? conns[0]
  try {
    return await conn.newStream(LIBP2P_HTTP, STREAM_LIMITS)
  } catch (err) {
    throw new HttpError(502, `cannot open a stream to agent ${agent.id}: ${err.message}`)
  }
}

function baseUrlHeaders (state, agent) {
  return {
    PUBLIC_BASE_URL: `${state.publicOrigin()}/a/${agent.id}`,
    INTERNAL_BASE_URL: `${state.internalOrigin()}/a/${agent.id}`
  }
}

// One exchange with the agent. body: a readable to pipe, a Buffer, or null.
// Resolves with the agent's response (not yet read).
async function exchange (state, agent, { method, path, headers, body }) {
  const stream = await openAgentStream(state, agent)
  const duplex = streamToDuplex(stream)
  return new Promise((resolve, reject) => {
    const out = http.request({ method, path, headers, createConnection: () => duplex }, resolve)
    out.on('error', (err) => reject(new HttpError(502, `agent exchange failed: ${err.message}`)))
    if (body === null || body === undefined) out.end()
    else if (Buffer.isBuffer(body)) out.end(body)
    else pipeline(body, out, (err) => { if (err) out.destroy(err) })
  })
}

async function forward (state, door, req, res, agent, rest) {
  const headers = endToEndHeaders(req.headers, PROXY_HEADERS)
  const transfer = TRANSFER_RE.test(rest)
  if (door === 'public') headers['x-real-ip'] = callerAddress(req.socket)
  else {
    // The service's own systems may name the end user they act for.
    if (req.headers['x-real-ip']) headers['x-real-ip'] = req.headers['x-real-ip']
    if (transfer) headers['upstream-internal-request'] = 'true'
  }
  Object.assign(headers, baseUrlHeaders(state, agent))
  if (!headers['x-request-id']) headers['x-request-id'] = randomUUID()
  if (rest.startsWith('/norvane_rpc')) headers['x-proxy-request-received-at'] = new Date().toISOString()
  const up = await exchange(state, agent, { method: req.method, path: rest, headers, body: req })
  state.emit({ event: 'forward', door, agentId: agent.id, method: req.method, path: rest.split('?')[0], status: up.statusCode })
  res.writeHead(up.statusCode, endToEndHeaders(up.headers))
  // A body cut short by the agent reaches the caller cut short too (the
  // agent's side may already be torn down by the time this runs).
  pipeline(up, res, (err) => { if (err) res.destroy() })
}

function pickAgent (state, which) {
  const agent = state.findAgent(which)
  if (!agent) {
    throw new HttpError(404, which === undefined || which === null
      ? `name the agent (${state.agents.size} registered)`
      : `no registered agent ${which}`)
  }
  return agent
}

// POST /dev/jobs {agent, job, params, settings?, client_ip?, token?}
async function submitJob (state, req, res) {
  let spec
  try {
    spec = JSON.parse((await readBody(req, 1024 * 1024)).toString('utf8'))
  } catch (err) {
    throw new HttpError(400, `body is not JSON: ${err.message}`)
  }
  if (typeof spec?.job !== 'string' || spec.job === '') throw new HttpError(400, 'job is required')
  const agent = pickAgent(state, spec.agent)
  const key = state.agentKeys.get(agent.peerId)
  if (!key) throw new HttpError(409, `no private key for agent ${agent.id} (${agent.peerId}); start the proxy with --agent-config pointing at its configuration file`)
  const params = { ...(spec.params ?? {}) }
  const tokenOpts = spec.token ?? {}
  const { token, claims } = mintAccessToken(key.signingKey, {
    now: state.now(),
    expiresIn: tokenOpts.expires_in ?? state.tokenSeconds,
    issuedOffset: tokenOpts.issued_offset ?? 0,
    aud: spec.client_ip
  })
  params.src = {
    server_type: 'norvane_agent',
    root: '',
    name: 'devproxy',
    remote_server_id: agent.id,
    site_id: state.siteId,
    access_token: token,
    ...(params.src ?? {})
  }
  if (spec.client_ip && params.client_ip === undefined) params.client_ip = spec.client_ip
  const body = Buffer.from(JSON.stringify({ job: spec.job, job_params: params, job_settings: spec.settings ?? { response_seconds: 10 } }))
  const headers = {
    host: new URL(state.internalOrigin()).host,
    'content-type': 'application/json',
    'content-length': String(body.length),
    'x-request-id': randomUUID(),
    'x-proxy-request-received-at': new Date(state.now()).toISOString(),
    ...baseUrlHeaders(state, agent)
  }
  if (spec.client_ip) headers['x-real-ip'] = spec.client_ip
  const up = await exchange(state, agent, { method: 'POST', path: '/norvane_rpc', headers, body })
  const answer = await readBody(up, 256 * 1024 * 1024)
  state.emit({
    event: 'job',
    agentId: agent.id,
    job: spec.job,
    httpStatus: up.statusCode,
    uuid: up.headers.norvane_rpc_job_uuid ?? '',
    status: up.headers.norvane_rpc_job_status ?? '',
    jti: claims.jti
  })
  res.writeHead(up.statusCode, endToEndHeaders(up.headers, ['content-length']))
  res.end(answer)
}

async function driver (state, req, res, path) {
  if (req.method === 'POST' && path === '/dev/jobs') return submitJob(state, req, res)
  if (req.method === 'GET' && path === '/dev/agents') {
    const connections = state.node.getConnections().map(describeConnection)
    return sendJson(res, 200, {
      agents: [...state.agents.values()].map((a) => ({
        ...a,
        connected: connections.some((c) => c.peer === a.peerId),
        hasKey: state.agentKeys.has(a.peerId)
      })),
      connections
    })
  }
  let m = /^\/dev\/agents\/([^/]+)\/close$/.exec(path)
  if (req.method === 'POST' && m) {
    const agent = pickAgent(state, decodeURIComponent(m[1]))
    const conns = state.node.getConnections().filter((c) => c.remotePeer.toString() === agent.peerId)
    await Promise.all(conns.map((c) => c.close().catch(() => c.abort(new Error('closed by the development proxy')))))
    return sendJson(res, 200, { closed: conns.length })
  }
  if (req.method === 'POST' && path === '/dev/pause') {
    const spec = JSON.parse((await readBody(req, 4096)).toString('utf8') || '{}')
    const seconds = Number(spec.seconds ?? 0)
    if (!(seconds >= 0)) throw new HttpError(400, 'seconds must be a number >= 0')
    state.pausedUntil = state.now() + seconds * 1000
    state.emit({ event: 'pause', seconds })
    return sendJson(res, 200, { pausedUntil: new Date(state.pausedUntil).toISOString() })
  }
  if (req.method === 'POST' && path === '/dev/faults') {
    const spec = JSON.parse((await readBody(req, 4096)).toString('utf8') || '{}')
    state.setFaults(spec)
    return sendJson(res, 200, state.faults)
  }
  if (req.method === 'GET' && path === '/dev/faults') return sendJson(res, 200, state.faults)
  if (req.method === 'GET' && path === '/dev/compliance') return sendJson(res, 200, { entries: state.compliance })
  throw new HttpError(404, `no driver route ${req.method} ${path}`)
}

export function createFrontDoor (state, door) {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://door')
      if (door === 'internal' && url.pathname.startsWith('/dev/')) return await driver(state, req, res, url.pathname)
      const m = /^\/a\/([^/]+)(\/.*)$/.exec(url.pathname)
      if (!m) throw new HttpError(404, 'paths look like /a/<agentId>/...')
      const rest = m[2] + url.search
      const allowed = door === 'public' ? TRANSFER_RE.test(m[2]) : INTERNAL_RE.test(m[2])
      if (!allowed) throw new HttpError(404, `${m[2]} is not served on the ${door} front door`)
      const agent = pickAgent(state, decodeURIComponent(m[1]))
      await forward(state, door, req, res, agent, rest)
    } catch (err) {
      if (res.headersSent) res.destroy()
      else sendJson(res, err.status ?? 500, { error: err.message })
    }
  })
  return server
}
