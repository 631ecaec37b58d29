import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { DIR, SEED7_PEER } from './helpers.mjs'

const MAIN = join(DIR, 'main.mjs')

test('--help documents every flag the parser knows; bad flags fail with their cause', () => {
  const help = execFileSync(process.execPath, [MAIN, '--help'], { encoding: 'utf8' })
  const flags = [...readFileSync(MAIN, 'utf8').matchAll(/case '(--[a-z0-9-]+)'/g)].map((m) => m[1])
  assert.ok(flags.length > 10)
  for (const f of flags) assert.match(help, new RegExp(`^  ${f}\\b`, 'm'), f)

  for (const [args, re] of [
    [['--listen', '/ip4/0.0.0.0/tcp/8801'], /loopback only/],
    [['--register-fault', 'sometimes'], /--register-fault/],
    [['--public-port', '70000'], /not a port/],
    [['--frobnicate'], /unknown argument --frobnicate/],
    [['--seed', 'abcd'], /64 hexadecimal digits/]
  ]) {
    const r = spawnSync(process.execPath, [MAIN, ...args], { encoding: 'utf8' })
    assert.notEqual(r.status, 0, args.join(' '))
    assert.match(r.stderr, re, args.join(' '))
  }
})

test('the identity is fixed: the same seed gives the same peer id in every run', () => {
  const id = (seed) => execFileSync(process.execPath, [MAIN, '--seed', seed, '--print-peer-id'], { encoding: 'utf8' }).trim()
  // The peer id of the seed 0x07... as the agent's configuration tests know it.
  assert.equal(id('07'.repeat(32)), SEED7_PEER)
  assert.equal(id('07'.repeat(32)), SEED7_PEER)
})
