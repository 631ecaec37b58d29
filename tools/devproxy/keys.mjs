// Keys of both sides: the proxy's own libp2p identity (a fixed Ed25519 seed)
// and the agents' identities read from their configuration files. The real
// service keeps each agent's key to mint the session tokens the agent checks;
// so does this proxy, which is why it reads the agent's configuration.
import { readFileSync, writeFileSync, existsSync } from 'node:fs'
import { createPrivateKey, createPublicKey, randomBytes } from 'node:crypto'
import { extname } from 'node:path'
import { parse as parseToml } from 'smol-toml'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'

const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex')
const SPKI_ED25519_PREFIX = Buffer.from('302a300506032b6570032100', 'hex')

export function ed25519PrivateKeyFromSeed (seed) {
  return createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]), format: 'der', type: 'pkcs8' })
}

export function ed25519PublicKeyFromRaw (raw) {
  return createPublicKey({ key: Buffer.concat([SPKI_ED25519_PREFIX, raw]), format: 'der', type: 'spki' })
}

function parseSeedHex (text, where) {
  const hex = text.trim()
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error(`${where}: expected 64 hexadecimal digits (an Ed25519 seed)`)
  return Buffer.from(hex, 'hex')
}

// The proxy's identity: --seed, or a key file holding the seed in hex that is
// created (owner-only) with a random seed the first time.
export function loadProxySeed ({ seed, keyFile }) {
  if (seed) return parseSeedHex(seed, '--seed')
  if (!existsSync(keyFile)) {
    writeFileSync(keyFile, randomBytes(32).toString('hex') + '\n', { mode: 0o600, flag: 'wx' })
  }
  return parseSeedHex(readFileSync(keyFile, 'utf8'), keyFile)
}

class Reader {
  constructor (buf) { this.buf = buf; this.off = 0 }
  u32 () {
    if (this.off + 4 > this.buf.length) throw new Error('truncated key')
    const v = this.buf.readUInt32BE(this.off)
    this.off += 4
    return v
  }

  bytes () {
    const n = this.u32()
    if (this.off + n > this.buf.length) throw new Error('truncated key')
    const out = this.buf.subarray(this.off, this.off + n)
    this.off += n
    return out
  }

  text () { return this.bytes().toString('latin1') }
}

// Unencrypted "openssh-key-v1" private key holding one Ed25519 key; returns
// the 32-byte seed. Errors never quote the key material.
export function parseOpenSSHEd25519 (pem) {
  const m = /-----BEGIN OPENSSH PRIVATE KEY-----([\s\S]*?)-----END OPENSSH PRIVATE KEY-----/.exec(pem)
  if (!m) throw new Error('private_key is not an OpenSSH private key')
  const blob = Buffer.from(m[1].replace(/\s+/g, ''), 'base64')
  const magic = Buffer.from('openssh-key-v1\0', 'latin1')
  if (!blob.subarray(0, magic.length).equals(magic)) throw new Error('private_key: bad OpenSSH magic')
  const r = new Reader(blob)
  r.off = magic.length
  const cipher = r.text()
  const kdf = r.text()
  r.bytes()
  if (cipher !== 'none' || kdf !== 'none') throw new Error('private_key is encrypted; the proxy needs an unencrypted key')
  if (r.u32() !== 1) throw new Error('private_key must hold exactly one key')
  r.bytes()
  const priv = new Reader(r.bytes())
  if (priv.u32() !== priv.u32()) throw new Error('private_key: check words differ')
  const type = priv.text()
  if (type !== 'ssh-ed25519') throw new Error(`private_key holds a ${type} key, not ssh-ed25519`)
  const pub = priv.bytes()
  const secret = priv.bytes()
  if (pub.length !== 32 || secret.length !== 64 || !secret.subarray(32).equals(pub)) {
    throw new Error('private_key: malformed ssh-ed25519 key')
  }
  return Buffer.from(secret.subarray(0, 32))
}

function parseConfigText (text, path) {
  if (extname(path).toLowerCase() === '.toml') return parseToml(text)
  try {
    return JSON.parse(text)
  } catch (jsonErr) {
    try { return parseToml(text) } catch { throw new Error(`${path}: neither JSON nor TOML (${jsonErr.message})`) }
  }
}

// An agent as the service knows it: remote server id, key and peer id.
export async function loadAgentConfig (path) {
  const cfg = parseConfigText(readFileSync(path, 'utf8'), path)
  if (typeof cfg.private_key !== 'string' || cfg.private_key === '') throw new Error(`${path}: private_key is missing`)
  let seed
  try {
    seed = parseOpenSSHEd25519(cfg.private_key)
  } catch (err) {
    throw new Error(`${path}: ${err.message}`)
  }
  const libp2pKey = await generateKeyPairFromSeed('Ed25519', seed)
  return {
    path,
    id: typeof cfg.id === 'bigint' ? Number(cfg.id) : (cfg.id ?? 0),
    root: cfg.root ?? '',
    permissionSet: cfg.permission_set ?? '',
    peerId: peerIdFromPrivateKey(libp2pKey).toString(),
    signingKey: ed25519PrivateKeyFromSeed(seed)
  }
}
