// Bridge benchmark, in the real app under WebKitWebDriver.
//
// Round trip: the page-side client library (ui/bridge, bundled alone and
// injected into the app's own page) calls the trivial command "hm:app|version"
// 10 000 times one after another; each call is timed in the page from the call
// to its resolved promise. The figure is the median over the repetitions of
// each repetition's p50 and p99.
// File: the library's readFile of a 16 MiB file of random bytes into a
// Uint8Array, against node reading the same file natively into a Buffer
// (a Uint8Array) on the same machine.
// Send: a call carrying that Uint8Array to the host beside a trivial command
// ("hm:path|join" with the bytes as an extra argument: the host takes and
// decodes them, the command ignores them), call to resolved promise, against
// the same native read.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { AppSession, BUILD, REPS, ROOT, figure, percentile, requireNamespace, waitFor, writeResults } from '../lib/session.mjs';

const CALLS = 10_000;
const FILE_SIZE = 16 * 1024 * 1024;

requireNamespace();
const bundleDir = join(BUILD, 'bench', 'bridge-bundle');
const built = spawnSync(join(ROOT, 'ui', 'node_modules', '.bin', 'vite'), ['build', '--config', 'e2e/probe-bundle.config.ts'], {
  cwd: join(ROOT, 'ui'),
  env: { ...process.env, HM_BRIDGE_BUNDLE_DIR: bundleDir },
  stdio: 'inherit',
});
if (built.status !== 0) throw new Error('cannot bundle the client library');
const bundle = readFileSync(join(bundleDir, 'hm-bridge.js'), 'utf8');

const dir = mkdtempSync(join(tmpdir(), 'hm-bench-bridge-'));
const file = join(dir, 'image.bin');
writeFileSync(file, randomBytes(FILE_SIZE));

const app = new AppSession();
const p50 = [];
const p99 = [];
const mean = [];
const bridgeRead = [];
const bridgeSend = [];
const nativeRead = [];
let resolution;
try {
  await app.start();
  const d = app.driver;
  await waitFor('the bridge relay in the app page', () =>
    d.executeScript(`let r = false; const m = () => (r = true);
      document.addEventListener('hm-bridge-ready', m);
      document.dispatchEvent(new CustomEvent('hm-bridge-ping'));
      document.removeEventListener('hm-bridge-ready', m); return r;`));
  // Our own client next to the app's: its call ids start far above the app's
  // so that neither resolves the other's calls.
  await d.executeScript(`${bundle}\n;window.__hmBench = HmBridge.createBridgeHost(); window.__hmBench.wire.seq = 1e9;`);
  resolution = await d.executeScript(`let a = performance.now(), b; let m = Infinity;
    for (let i = 0; i < 50; i++) { while ((b = performance.now()) === a); m = Math.min(m, b - a); a = b; } return m;`);
  for (let rep = 0; rep < REPS; rep++) {
    // The page's clock ticks once a millisecond. Each call starts right at a
    // tick; after it resolves, the page spins until the next tick and counts
    // the spins, which (against the calibrated spins per tick) give the part
    // of the last tick the call did not use.
    const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (async () => {
        const h = window.__hmBench, n = arguments[0];
        const edge = () => { const a = performance.now(); let b, k = 0; while ((b = performance.now()) === a) k++; return [b, k]; };
        const calibrate = () => { edge(); const ks = []; let t0 = edge()[0];
          for (let i = 0; i < 21; i++) { const [b, k] = edge(); ks.push(k / (b - t0)); t0 = b; }
          return ks.sort((x, y) => x - y)[10]; };
        for (let i = 0; i < 200; i++) await h.appVersion();
        const t = new Float64Array(n);
        let perMs = calibrate();
        const start = performance.now();
        let [t0] = edge();
        for (let i = 0; i < n; i++) {
          if (i % 1000 === 999) { perMs = calibrate(); t0 = edge()[0]; }
          await h.appVersion();
          const [t1, k] = edge();
          t[i] = Math.max(0, t1 - t0 - k / perMs);
          t0 = t1;
        }
        return { times: Array.from(t), total: performance.now() - start };
      })().then(done, (e) => done({ error: String(e) }));`, CALLS);
    if (r.error) throw new Error(r.error);
    p50.push(percentile(r.times, 50));
    p99.push(percentile(r.times, 99));
    mean.push(r.times.reduce((a, b) => a + b, 0) / CALLS);
    const f = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (async () => {
        const s = performance.now();
        const bytes = await window.__hmBench.readFile(arguments[0]);
        const ms = performance.now() - s;
        const s2 = performance.now();
        await window.__hmBench.invoke('hm:path|join', { paths: ['a'], bytes });
        const sendMs = performance.now() - s2;
        return { ms, sendMs, ok: bytes instanceof Uint8Array && bytes.length === arguments[1] };
      })().then(done, (e) => done({ error: String(e) }));`, file, FILE_SIZE);
    if (f.error || !f.ok) throw new Error(f.error ?? 'readFile gave no Uint8Array of the right size');
    bridgeRead.push(f.ms);
    bridgeSend.push(f.sendMs);
    const s = performance.now();
    const buf = readFileSync(file);
    nativeRead.push(performance.now() - s);
    if (!(buf instanceof Uint8Array) || buf.length !== FILE_SIZE) throw new Error('native read failed');
    console.log(`  p50 ${p50.at(-1).toFixed(3)} ms, p99 ${p99.at(-1).toFixed(3)} ms, mean ${mean.at(-1).toFixed(3)} ms; ` +
      `16 MiB: bridge read ${f.ms.toFixed(1)} ms, send ${f.sendMs.toFixed(1)} ms, native ${nativeRead.at(-1).toFixed(1)} ms`);
  }
} finally {
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}

const res = `the page's clock ticks every ${resolution.toFixed(3)} ms, so each call is timed from a tick edge plus the spins to the next tick`;
writeResults('bridge', [
  figure('3a', 'Bridge: trivial command round trip, p50', 'ms', `p50 of ${CALLS} sequential "hm:app|version" calls per repetition`, {
    app: p50, target: '< 1 ms', note: `${res}; mean per call: ${mean.map((m) => m.toFixed(3)).join(', ')} ms`,
  }),
  figure('3b', 'Bridge: trivial command round trip, p99', 'ms', `p99 of the same calls`, { app: p99, target: '(no target)' }),
  figure('3c', 'Bridge: 16 MiB file into a Uint8Array', 'ms', 'readFile of 16 MiB of random bytes, call to resolved Uint8Array', {
    app: bridgeRead, floor: nativeRead, floorName: 'node readFileSync of the same file (native read into a Uint8Array)', target: '<= 3x',
  }),
  figure('3d', 'Bridge: 16 MiB Uint8Array from the page to the host', 'ms', 'a trivial call carrying 16 MiB of random bytes as an extra argument, call to resolved promise', {
    app: bridgeSend, floor: nativeRead, floorName: 'node readFileSync of the same file (native read into a Uint8Array)', target: '<= 3x',
  }),
], 'Bridge round trip and bulk read in the real app, driven through WebKitWebDriver: the page-side client ' +
  'library (ui/bridge) is bundled alone and injected into the app\'s own page. Round trip: 10 000 sequential ' +
  'calls of the trivial command "hm:app|version", each timed in the page; p50 and p99 per repetition. Bulk read: ' +
  'readFile of a 16 MiB file of random bytes into a Uint8Array against reading it natively. Send: a call ' +
  'carrying those 16 MiB back to the host, against the same native read.');
