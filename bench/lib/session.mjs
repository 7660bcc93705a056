// What only the benchmarks share: medians, figures, result files, the
// process tree's memory, the simulated fleet and scripts run in the page. The
// display, the app session and waiting come from ui/e2e/session.mjs, which
// the end-to-end tests use too.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AppSession as Session,
  BUILD,
  ROOT,
  parentPid,
  stop,
  waitFor as waitForEvery,
} from '../../ui/e2e/session.mjs';

export { APP, BUILD, BUNDLE_ID, Display, ROOT, TITLE, freePort, parentPid, stop } from '../../ui/e2e/session.mjs';
export const RESULTS = process.env.HM_BENCH_RESULTS ?? join(BUILD, 'bench-results');
export const REPS = Number(process.env.HM_BENCH_REPS ?? '5');

export function requireNamespace() {
  if (process.env.HM_NETNS_INSIDE !== '1') throw new Error('run inside scripts/netns');
}

/** Polls every 20 ms by default: benchmarks time what they wait for. */
export function waitFor(what, fn, timeoutMs = 30_000, stepMs = 20) {
  return waitForEvery(what, fn, timeoutMs, stepMs);
}

/**
 * A copy of the test build in build/bench/<name> beside a resource folder of
 * links to the shipped resources, whose firmware folder holds only the images
 * given ({ fileName: bytes }). Returns the folder and the executable.
 */
export function appWithFirmware(name, images) {
  const dir = join(BUILD, 'bench', name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(join(dir, 'resources', 'firmware'), { recursive: true });
  const exe = join(dir, 'heliomark-control-center-automation');
  cpSync(join(BUILD, 'heliomark-control-center-automation'), exe);
  for (const e of readdirSync(join(ROOT, 'resources'))) {
    if (e !== 'firmware') symlinkSync(join(ROOT, 'resources', e), join(dir, 'resources', e));
  }
  for (const [file, bytes] of Object.entries(images)) writeFileSync(join(dir, 'resources', 'firmware', file), bytes);
  return { dir, exe };
}

/** The app session with a script timeout long enough for a benchmark's loop in the page. */
export class AppSession extends Session {
  start(opts = {}) {
    return super.start({ scriptTimeoutMs: 600_000, ...opts });
  }
}

/** A process and every process below it. */
export function treePids(pid) {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const ppid = parentPid(d);
    if (ppid === undefined) continue;
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid).push(Number(d));
  }
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(kids.get(p) ?? []));
  }
  return out;
}

/** Sums one smaps_rollup field (Pss, Rss) over a process and everything below it, in bytes. */
export function treeMemory(pid, field = 'Pss') {
  let total = 0;
  for (const p of treePids(pid)) {
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
      if (m) total += Number(m[1]) * 1024;
    } catch {
      // gone
    }
  }
  return total;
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
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then((v) => done({ v }), (e) => done({ error: e && e.message !== undefined ? e.message + '\\n' + (e.stack || '') : String(e) }));`, ...args);
  if (r.error) throw new Error(r.error);
  return r.v;
}
