// What the end-to-end scripts share: where the program and the development
// proxy are, the skip rule when the proxy's packages are missing, and a child
// process whose JSON lines can be waited for.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

export const SRC = process.env.NORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname
export const AGENT = process.env.NORVANE_AGENT_BIN ?? join(SRC, 'build/src/norvane-agent-server/norvane-agent')
export const DEVPROXY = join(SRC, 'tools/devproxy/main.mjs')
if (!existsSync(join(SRC, 'tools/devproxy/node_modules'))) {
  console.log('SKIP: tools/devproxy/node_modules is missing (run npm ci there)')
  process.exit(77)
}

// A child process whose stdout lines are kept and can be waited for.
export class Proc {
  constructor (cmd, args, opts = {}) {
    this.lines = []
    this.times = []
    this.waiters = []
    this.stderr = ''
    this.child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts })
    createInterface({ input: this.child.stdout }).on('line', (l) => {
      this.lines.push(l)
      this.times.push(Date.now())
      for (const w of [...this.waiters]) w()
    })
    this.child.stderr.on('data', (d) => { this.stderr += d })
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      this.exit = { code, signal }
      for (const w of [...this.waiters]) w()
      resolve(this.exit)
    }))
  }

  // The n-th (from 1) line whose parsed JSON satisfies pred; fails after ms.
  waitEvent (pred, n = 1, what = 'event', ms = 30000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { done(); reject(new Error(`no ${what} within ${ms} ms`)) }, ms)
      const check = () => {
        const hits = this.lines.map((l) => { try { return JSON.parse(l) } catch { return null } }).filter((e) => e && pred(e))
        if (hits.length >= n) { done(); resolve(hits[n - 1]); return }
        if (this.exit) { done(); reject(new Error(`process ended (${JSON.stringify(this.exit)}) before ${what}; stderr: ${this.stderr}`)) }
      }
      const done = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check) }
      this.waiters.push(check)
      check()
    })
  }

  // Every line so far whose parsed JSON satisfies pred, with the time it was read.
  timed (pred) {
    const out = []
    this.lines.forEach((l, i) => {
      let e
      try { e = JSON.parse(l) } catch { return }
      if (e && pred(e)) out.push({ ...e, at: this.times[i] })
    })
    return out
  }

  // Every line so far whose parsed JSON satisfies pred.
  events (pred) { return this.timed(pred) }

  kill (sig = 'SIGTERM') { if (!this.exit) this.child.kill(sig) }
}
