// The end-to-end pieces for benchmarks, after ui/e2e/harness.ts: a virtual
// display, WebKitWebDriver and the real app (its automation build) with its
// own HOME. Plain JavaScript so node runs it without a compile step.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const ROOT = resolve(import.meta.dirname, '..', '..');
export const BUILD = join(ROOT, 'build');
export const APP = join(BUILD, 'heliomark-control-center-automation');
export const RESULTS = process.env.HM_BENCH_RESULTS ?? join(BUILD, 'bench-results');
export const REPS = Number(process.env.HM_BENCH_REPS ?? '5');
export const BUNDLE_ID = 'com.vellmar.heliomark-control-center';
export const TITLE = 'Heliomark Control Center';

const require = createRequire(join(ROOT, 'ui', 'package.json'));
const { Builder } = require('selenium-webdriver');

export function requireNamespace() {
  if (process.env.HM_NETNS_INSIDE !== '1') throw new Error('run inside scripts/netns');
}

export async function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => res(port));
    });
  });
}

export async function waitFor(what, fn, timeoutMs = 30_000, stepMs = 20) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
}

export function stop(p) {
  if (!p || p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    const t = setTimeout(() => p.kill('SIGKILL'), 5000);
    p.once('exit', () => {
      clearTimeout(t);
      res();
    });
    p.kill('SIGTERM');
  });
}

export class Display {
  async start() {
    this.proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    this.name = await new Promise((res, rej) => {
      let buf = '';
      this.proc.stdio[3].on('data', (d) => {
        buf += d.toString();
        if (buf.includes('\n')) res(':' + buf.trim());
      });
      this.proc.once('exit', () => rej(new Error('Xvfb exited')));
    });
    return this;
  }

  stop() {
    return stop(this.proc);
  }
}

/** Sums one smaps_rollup field (Pss, Rss) over a process and everything below it, in bytes. */
export function treeMemory(pid, field = 'Pss') {
  const kids = new Map();
  for (const d of require('node:fs').readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${d}/stat`, 'utf8');
    } catch {
      continue;
    }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid).push(Number(d));
  }
  let total = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    todo.push(...(kids.get(p) ?? []));
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
      if (m) total += Number(m[1]) * 1024;
    } catch {
      // gone
    }
  }
  return total;
}

/** One app under WebKitWebDriver with its own HOME and display. */
export class AppSession {
  home = mkdtempSync(join(tmpdir(), 'hm-bench-'));
  display = new Display();
  output = '';

  get logFile() {
    return join(this.home, '.local', 'state', BUNDLE_ID, `${TITLE}.log`);
  }

  logText() {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  async start(env = {}, binary = APP) {
    this.binary = binary;
    await this.display.start();
    const port = await freePort();
    const e = { ...process.env, HOME: this.home, DISPLAY: this.display.name, WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...env };
    for (const k of ['XDG_STATE_HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'SCC_LOG_LEVEL']) {
      if (!(k in env)) delete e[k];
    }
    this.wd = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
    this.wd.stdout.on('data', (d) => (this.output += d.toString()));
    this.wd.stderr.on('data', (d) => (this.output += d.toString()));
    const server = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => (await fetch(`${server}/status`)).ok, 15_000, 100);
    this.driver = await new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName: 'heliomark-control-center-automation',
        'webkitgtk:browserOptions': { binary, args: [] },
      })
      .build();
    this.driver.manage().setTimeouts({ script: 600_000 });
    return this;
  }

  /** PID of the app (the driver's child running the app binary). */
  appPid() {
    for (const d of require('node:fs').readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.wd.pid && readFileSync(`/proc/${d}/cmdline`, 'utf8').startsWith(this.binary)) return Number(d);
      } catch {
        // gone
      }
    }
    return undefined;
  }

  async stop() {
    try {
      await this.driver?.quit();
    } catch {
      // already gone
    }
    await stop(this.wd);
    await this.display.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

export function summary(samples) {
  if (!samples?.length) return null;
  const s = [...samples].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return { median: s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2, min: s[0], max: s[s.length - 1], n: s.length };
}

export function percentile(samples, p) {
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

export function figure(id, title, unit, what, { app, floor, floorName = '', target = '', reason = null, note = null, extra = {} } = {}) {
  return { id, title, unit, what, app: summary(app), floor: summary(floor), floor_name: floorName, target, reason, note, extra };
}

export function writeResults(name, figures, about) {
  mkdirSync(RESULTS, { recursive: true });
  writeFileSync(join(RESULTS, `${name}.json`), JSON.stringify({ bench: name, about, figures }, null, 1));
}

/** The simulated fleet (tests/fleet/fleet) with a description; resolves once it is ready. */
export class Fleet {
  async start(description) {
    this.proc = spawn('/usr/bin/python3', [join(ROOT, 'tests', 'fleet', 'fleet'), '-', '--control', '127.0.0.1:0'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.errors = '';
    this.proc.stderr.on('data', (d) => (this.errors = (this.errors + d.toString()).slice(-4000)));
    this.proc.stdin.end(JSON.stringify(description));
    const line = await new Promise((res, rej) => {
      let buf = '';
      this.proc.stdout.on('data', (d) => {
        buf += d.toString();
        const nl = buf.indexOf('\n');
        if (nl >= 0) res(buf.slice(0, nl));
      });
      this.proc.once('exit', (c) => rej(new Error(`fleet exited (${c}): ${this.errors}`)));
    });
    const ready = JSON.parse(line);
    this.control = ready.control;
    return ready;
  }

  async post(path, body) {
    const r = await fetch(this.control + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}) });
    if (!r.ok) throw new Error(`fleet ${path}: ${r.status}`);
    return r.json().catch(() => null);
  }

  async devices() {
    return (await (await fetch(this.control + '/devices')).json()).devices;
  }

  stop() {
    return stop(this.proc);
  }
}

/** Runs a script in the page until it calls back; rejects on a page-side error. */
export async function inPage(driver, body, ...args) {
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then((v) => done({ v }), (e) => done({ error: String(e && e.stack || e) }));`, ...args);
  if (r.error) throw new Error(r.error);
  return r.v;
}
