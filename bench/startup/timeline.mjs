// Where the start-up time of figure 1a goes: starts the app (its automation
// build, under WebKitWebDriver) a few times and prints, in ms from the
// process's exec, when the page's navigation began, each file the page
// fetched (start and end), the page's own marks ("hm-entry": the bundle has
// run and the entry file starts; "hm-mounted": the root view is mounted;
// "hm-app-started": the frame logs "App Started") and the first paint.
// The driver itself slows the start a little; the gaps are what count.
//   scripts/netns -- node bench/startup/timeline.mjs [RUNS] [AUTOMATION_BINARY]
// (another build's automation binary, to compare two builds the same way)
import { readFileSync } from 'node:fs';
import { AppSession, requireNamespace, summary, waitFor } from '../lib/session.mjs';

requireNamespace();
const RUNS = Number(process.argv[2] ?? '3');
const BINARY = process.argv[3];
const HZ = 100; // USER_HZ on Linux

/** Epoch ms of a process's exec, to the kernel's 10 ms tick. */
function execEpochMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptime - ticks / HZ) * 1000;
}

const rows = new Map();
function add(name, v) {
  if (!rows.has(name)) rows.set(name, []);
  rows.get(name).push(v);
}

for (let i = 0; i < RUNS; i++) {
  const s = new AppSession();
  try {
    await s.start(BINARY ? { binary: BINARY } : {});
    const pid = s.appPid();
    const exec = execEpochMs(pid);
    await waitFor('App Started', () => s.logText().includes('App Started'));
    await new Promise((r) => setTimeout(r, 1000));
    const t = await s.driver.executeScript(`
      const nav = performance.getEntriesByType('navigation')[0] || {};
      const pick = (e) => ({ name: e.name, start: e.startTime, end: e.responseEnd ?? e.startTime });
      return {
        origin: performance.timeOrigin,
        nav: { responseEnd: nav.responseEnd, domInteractive: nav.domInteractive,
               domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd },
        res: performance.getEntriesByType('resource').map(pick),
        marks: performance.getEntriesByType('mark').map(pick),
        paint: performance.getEntriesByType('paint').map(pick),
      };`);
    const o = t.origin - exec;
    add('navigation start', o);
    for (const [k, v] of Object.entries(t.nav)) if (v) add(`page: ${k}`, o + v);
    for (const r of t.res) {
      const name = r.name.replace(/^.*\/assets\//, '').replace(/-[\w-]{8}\./, '.');
      add(`fetch start ${name}`, o + r.start);
      add(`fetch end   ${name}`, o + r.end);
    }
    for (const m of [...t.marks, ...t.paint]) add(m.name, o + m.start);
  } finally {
    await s.stop();
  }
}

const out = [...rows].map(([name, v]) => ({ name, ...summary(v) })).sort((a, b) => a.median - b.median);
for (const r of out) {
  console.log(`${r.median.toFixed(0).padStart(6)} ms  (${r.min.toFixed(0)}..${r.max.toFixed(0)}, n=${r.n})  ${r.name}`);
}
