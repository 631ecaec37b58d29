// What an agent calls on the proxy over its own "/libp2p-http" streams:
// registration with the signed nonce, compliance batches and the relay of
// outbound requests. The calling peer is the one Noise authenticated.
import http from 'node:http'
import https from 'node:https'
import { pipeline } from 'node:stream'
import { randomBytes, verify } from 'node:crypto'
import { peerIdFromString } from '@libp2p/peer-id'
import { streamToDuplex } from './duplex.mjs'
import { ed25519PublicKeyFromRaw } from './keys.mjs'
import { parseBatch } from './compliance.mjs'
import { HttpError, readBody, sendJson, sendText, delay, endToEndHeaders, isLoopbackHost } from './util.mjs'

export const LIBP2P_HTTP = '/libp2p-http'
const REGISTRATION_LIMIT = 64 * 1024
const COMPLIANCE_LIMIT = 64 * 1024 * 1024

// Ed25519 signature check of a registration nonce. peerIdText names the key
// (an identity-multihash peer id carries the public key itself).
export function verifyNonceSignature (peerIdText, nonce, signedNonce) {
  let peer
  try {
    peer = peerIdFromString(peerIdText)
  } catch {
    return false
  }
  if (peer.type !== 'Ed25519' || !peer.publicKey) return false
  if (typeof signedNonce !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(signedNonce) || signedNonce.length % 4 !== 0) return false
  const sig = Buffer.from(signedNonce, 'base64')
  if (sig.length !== 64) return false
  const key = ed25519PublicKeyFromRaw(Buffer.from(peer.publicKey.raw))
  return verify(null, Buffer.from(nonce, 'utf8'), key, sig)
}

function transportOf (connection) {
  const addr = connection.remoteAddr.toString()
  if (addr.includes('/quic-v1')) return 'quic'
  if (addr.includes('/tcp/')) return 'tcp'
  return addr
}

export function describeConnection (c) {
  return {
    peer: c.remotePeer.toString(),
    remoteAddr: c.remoteAddr.toString(),
    transport: transportOf(c),
    direction: c.direction,
    encryption: c.encryption,
    multiplexer: c.multiplexer,
    id: c.id
  }
}

// Ends the agent's connection at once, without an answer on the stream.
function dropConnection (state, connection, event, extra = {}) {
  state.emit({ event, peer: connection.remotePeer.toString(), connection: connection.id, ...extra })
  connection.abort(new Error('registration dropped by the development proxy (fault injected)'))
}

async function handleRegister (state, req, res, connection) {
  const remote = connection.remotePeer.toString()
  const f = state.faults.register
  const body = await readBody(req, REGISTRATION_LIMIT)
  let reg
  try {
    reg = JSON.parse(body.toString('utf8'))
  } catch (err) {
    throw new HttpError(400, `registration is not JSON: ${err.message}`)
  }
  if (reg === null || typeof reg !== 'object' || Array.isArray(reg)) throw new HttpError(400, 'registration is not a JSON object')
  if (typeof reg.peer_id !== 'string' || !Number.isInteger(reg.id)) throw new HttpError(400, 'registration needs peer_id (text) and id (integer)')
  if (reg.peer_id !== remote) {
    state.emit({ event: 'register:refused', peer: remote, reason: 'peer_id differs from the connection\'s peer', claimed: reg.peer_id })
    throw new HttpError(403, 'peer_id does not match the connection\'s authenticated peer')
  }
  // An agent whose configuration the proxy holds must claim its own id.
  const known = state.agentKeys.get(remote)
  if (known && known.id !== reg.id) {
    state.emit({ event: 'register:refused', peer: remote, reason: `id ${reg.id} differs from the configured ${known.id}` })
    throw new HttpError(403, 'id does not belong to this peer')
  }
  await delay(f.delayMs)
  // A proxy that goes away or falls silent mid-registration, as a sick one does.
  if (f.mode === 'drop') return dropConnection(state, connection, 'register:dropped')
  if (f.mode === 'hang') {
    state.emit({ event: 'register:hung', peer: remote })
    return // never answered; the stream stays open until the agent gives up
  }
  if (f.mode === 'forbidden') return sendText(res, 403, 'registration refused by the development proxy (fault injected)')
  if (f.mode === 'not-json') return sendText(res, 200, '<html>this is not JSON</html>')
  if (f.mode === 'error') return sendJson(res, 200, { error: 'registration refused by the development proxy (fault injected)' })

  const record = {
    id: reg.id,
    peerId: remote,
    agentVersion: reg.agent_version ?? '',
    hostname: reg.agent_hostname ?? '',
    platform: reg.agent_platform ?? '',
    root: reg.root ?? '',
    permissionSet: reg.permission_set ?? '',
    connectionId: connection.id,
    transport: transportOf(connection)
  }
  if (f.mode === 'complete-at-once') {
    state.register({ ...record, verified: false })
    return sendJson(res, 200, { status: 'complete' })
  }
  if (reg.signed_nonce === undefined || reg.signed_nonce === '') {
    const nonce = f.nonce ?? randomBytes(24).toString('base64url')
    state.pendingNonces.set(remote, nonce)
    state.emit({ event: 'register:nonce', peer: remote, agentId: reg.id })
    return sendJson(res, 200, { status: 'in_setup', nonce })
  }
  // A nonce answers one signed call only, right or wrong.
  const nonce = state.pendingNonces.get(remote)
  state.pendingNonces.delete(remote)
  if (f.mode === 'drop-signed') return dropConnection(state, connection, 'register:dropped', { signed: true })
  if (nonce === undefined) throw new HttpError(400, 'no nonce was issued to this peer')
  if (!verifyNonceSignature(remote, nonce, reg.signed_nonce)) {
    state.emit({ event: 'register:refused', peer: remote, reason: 'bad nonce signature' })
    throw new HttpError(401, 'signed_nonce is not a valid signature of the nonce')
  }
  if (f.mode === 'in-setup-twice') {
    const again = f.nonce ?? randomBytes(24).toString('base64url')
    state.pendingNonces.set(remote, again)
    return sendJson(res, 200, { status: 'in_setup', nonce: again })
  }
  state.register({ ...record, verified: true })
  return sendJson(res, 200, { status: 'complete' })
}

async function handleCompliance (state, req, res, connection) {
  const remote = connection.remotePeer.toString()
  if (!state.isRegistered(remote)) throw new HttpError(403, 'agent is not registered')
  const f = state.faults.compliance
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase()
  if (type !== 'application/ndjson') throw new HttpError(415, 'Content-Type must be application/ndjson')
  const body = await readBody(req, COMPLIANCE_LIMIT)
  if (f.mode === 'stall') {
    state.emit({ event: 'compliance:stalled', peer: remote, bytes: body.length })
    return // never answered; the stream stays open until the agent gives up
  }
  await delay(f.delayMs)
  if (f.mode === '404') return sendJson(res, 404, { error: 'compliance logs are not accepted yet (fault injected)' })
  if (f.mode === '500') return sendJson(res, 500, { error: 'compliance store failed (fault injected)' })
  const { entries, problems } = parseBatch(body.toString('utf8'))
  if (problems.length > 0) {
    state.emit({ event: 'compliance:invalid', peer: remote, problems })
    return sendJson(res, 400, { error: problems.join('; ') })
  }
  state.compliance.push(...entries.map((entry) => ({ peer: remote, entry })))
  // Kept for GET /dev/compliance, within bounds for long sessions.
  if (state.compliance.length > 100000) state.compliance.splice(0, state.compliance.length - 100000)
  state.emit({ event: 'compliance', peer: remote, agentId: state.agentIdOf(remote), count: entries.length, entries })
  return sendJson(res, 200, { status: 'ok', count: entries.length })
}

// Performs the agent's outbound request, for loopback targets only.
async function handleRelay (state, req, res, connection) {
  const remote = connection.remotePeer.toString()
  if (!state.isRegistered(remote)) throw new HttpError(403, 'agent is not registered')
  const raw = new URL(req.url, 'http://proxy').searchParams.get('url')
  let target
  try {
    target = new URL(raw ?? '')
  } catch {
    throw new HttpError(400, 'the url query parameter is missing or not a URL')
  }
  if (target.protocol !== 'http:' && target.protocol !== 'https:') throw new HttpError(400, 'only http and https URLs are relayed')
  // Logged without its query: presigned URLs carry credentials there.
  const shown = `${target.origin}${target.pathname}`
  if (!isLoopbackHost(target.hostname)) {
    state.emit({ event: 'relay:refused', peer: remote, url: shown })
    throw new HttpError(403, 'the development proxy relays to loopback addresses only')
  }
  const headers = endToEndHeaders(req.headers, ['host', 'x-forwarded-host'])
  headers.host = req.headers['x-forwarded-host'] || target.host
  const mod = target.protocol === 'https:' ? https : http
  await new Promise((resolve) => {
    const out = mod.request(target, { method: req.method, headers, agent: false }, (up) => {
      state.emit({ event: 'relay', peer: remote, method: req.method, url: shown, status: up.statusCode })
      res.writeHead(up.statusCode, endToEndHeaders(up.headers))
      pipeline(up, res, (err) => {
        if (err) res.destroy()
        resolve()
      })
    })
    out.on('error', (err) => {
      state.emit({ event: 'relay', peer: remote, method: req.method, url: shown, error: err.message })
      if (!res.headersSent) sendJson(res, 502, { error: `relay failed: ${err.message}` })
      else res.destroy()
      resolve()
    })
    req.pipe(out)
  })
}

export function createServiceServer (state) {
  const server = http.createServer(async (req, res) => {
    const connection = req.socket.libp2pConnection
    const path = new URL(req.url, 'http://proxy').pathname
    try {
      if (req.method === 'POST' && path === '/register_agent') await handleRegister(state, req, res, connection)
      else if (req.method === 'POST' && path === '/send_compliance_logs') await handleCompliance(state, req, res, connection)
      else if (path === '/proxy') await handleRelay(state, req, res, connection)
      else sendJson(res, 404, { error: `no route ${req.method} ${path}` })
    } catch (err) {
      if (res.headersSent) res.destroy()
      else sendJson(res, err.status ?? 500, { error: err.message })
    }
  })
  server.httpAllowHalfOpen = true
  // Transfers may take longer than Node's default limit on a whole request.
  server.requestTimeout = 0
  return server
}

export function serveStream (server, stream, connection) {
  const duplex = streamToDuplex(stream, { remoteAddress: connection.remotePeer.toString() })
  duplex.libp2pConnection = connection
  server.emit('connection', duplex)
}
