// Start to registered, and the idle memory of a registered agent, over
// loopback TCP against the development proxy.
//
//   node bench/agent_start.mjs [--runs N] [--idle-seconds S] [--agent PATH]
//
// Start to registered: from spawning `norvane-agent start` to the proxy's
// "registered" event (nonce signed and verified), median and spread of N
// runs, beside the baseline of spawning `true` (process start-up cost on
// this machine). Idle RSS: VmRSS of one registered agent after S seconds
// (default 60) of no traffic. Needs `npm ci` in tools/devproxy and the
// agent built (default build/src/norvane-agent-server/norvane-agent).
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

const ROOT = new URL('..', import.meta.url).pathname
const args = process.argv.slice(2)
const opt = (name, def) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : def }
const RUNS = Number(opt('--runs', 15))
const IDLE = Number(opt('--idle-seconds', 60))
const AGENT = opt('--agent', join(ROOT, 'build/src/norvane-agent-server/norvane-agent'))

const dir = mkdtempSync(join(tmpdir(), 'norvane-bench-'))
mkdirSync(join(dir, 'root'))
execFileSync('ssh-keygen', ['-t', 'ed25519', '-N', '', '-q', '-f', join(dir, 'key')])
writeFileSync(join(dir, 'agent.json'), JSON.stringify({
  id: 7, root: join(dir, 'root'), permission_set: 'read_only', subdomain: 'bench',
  private_key: readFileSync(join(dir, 'key'), 'utf8'), environment: 'development',
  log_file: join(dir, 'agent.log'), prefer_protocol: 'tcp'
}), { mode: 0o600 })

const events = []
let onEvent = () => {}
const proxy = spawn(process.execPath, [join(ROOT, 'tools/devproxy/main.mjs'), '--key-file', join(dir, 'proxy.key'),
  '--agent-config', join(dir, 'agent.json'), '--listen', '/ip4/127.0.0.1/tcp/0',
  '--public-port', '0', '--internal-port', '0', '--fixtures-port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] })
createInterface({ input: proxy.stdout }).on('line', (l) => {
  try { const e = JSON.parse(l); events.push(e); onEvent(e) } catch {}
})
const waitEvent = (pred) => new Promise((resolve) => {
  const hit = events.find(pred)
  if (hit) return resolve(hit)
  onEvent = (e) => { if (pred(e)) resolve(e) }
})

const listening = await waitEvent((e) => e.event === 'listening')
let addr = listening.addrs.find((a) => a.includes('/tcp/'))
if (!addr.includes('/p2p/')) addr += `/p2p/${listening.peerId}`

const startAgent = () => spawn(AGENT, ['start', '--config', join(dir, 'agent.json'), '--custom_addrinfo', addr], { stdio: 'ignore' })
const stop = (p) => new Promise((resolve) => { p.on('exit', resolve); p.kill('SIGTERM') })
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }

const agentTimes = []
const baseTimes = []
let seen = 0
for (let i = 0; i < RUNS; i++) {
  let t0 = process.hrtime.bigint()
  const p = startAgent()
  seen++
  const want = seen
  await waitEvent((e) => e.event === 'registered' && events.filter((x) => x.event === 'registered').length >= want)
  agentTimes.push(Number(process.hrtime.bigint() - t0) / 1e6)
  await stop(p)
  t0 = process.hrtime.bigint()
  await new Promise((resolve) => spawn('true').on('exit', resolve))
  baseTimes.push(Number(process.hrtime.bigint() - t0) / 1e6)
}
console.log(`start to registered (TCP, ${RUNS} runs): median ${median(agentTimes).toFixed(1)} ms, min ${Math.min(...agentTimes).toFixed(1)}, max ${Math.max(...agentTimes).toFixed(1)}`)
console.log(`baseline spawn of \`true\`: median ${median(baseTimes).toFixed(1)} ms`)

if (IDLE > 0) {
  const p = startAgent()
  seen++
  const want = seen
  await waitEvent((e) => e.event === 'registered' && events.filter((x) => x.event === 'registered').length >= want)
  await new Promise((resolve) => setTimeout(resolve, IDLE * 1000))
  const status = readFileSync(`/proc/${p.pid}/status`, 'utf8')
  const rss = /VmRSS:\s+(\d+) kB/.exec(status)[1]
  const hwm = /VmHWM:\s+(\d+) kB/.exec(status)[1]
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]) / 1024
  const threads = /Threads:\s+(\d+)/.exec(status)[1]
  console.log(`idle RSS after ${IDLE} s registered: ${(rss / 1024).toFixed(1)} MiB (peak ${(hwm / 1024).toFixed(1)} MiB; ` +
    `anonymous ${field('RssAnon').toFixed(1)}, file ${field('RssFile').toFixed(1)}; ${threads} threads)`)
  if (process.env.KEEP_SMAPS) writeFileSync(process.env.KEEP_SMAPS, readFileSync(`/proc/${p.pid}/smaps`, 'utf8'))
  await stop(p)
}
proxy.kill('SIGTERM')
rmSync(dir, { recursive: true, force: true })
