// Session tokens for job `src` objects: compact JWS, EdDSA over Ed25519,
// signed with the agent's own key (the agent verifies with its public half).
import { sign, randomUUID } from 'node:crypto'

function b64url (buf) {
  return Buffer.from(buf).toString('base64url')
}

// now: milliseconds since the epoch (injected by tests). expiresIn and
// issuedOffset are seconds; aud binds the token to one client address.
export function mintAccessToken (signingKey, { now = Date.now(), expiresIn = 300, issuedOffset = 0, aud, jti = randomUUID(), extra = {} } = {}) {
  const nowSec = Math.floor(now / 1000)
  const claims = {}
  if (aud) claims.aud = [aud]
  claims.exp = nowSec + Math.floor(expiresIn)
  claims.iat = nowSec + Math.floor(issuedOffset)
  claims.jti = jti
  Object.assign(claims, extra)
  const header = b64url(JSON.stringify({ alg: 'EdDSA', typ: 'JWT' }))
  const payload = b64url(JSON.stringify(claims))
  const signingInput = `${header}.${payload}`
  const signature = sign(null, Buffer.from(signingInput), signingKey)
  return { token: `${signingInput}.${b64url(signature)}`, claims }
}
