// A day at the venue, compressed: the real app (automation build, under
// WebKitWebDriver) with 300 simulated devices (tests/fleet, announce only)
// listed, while the fleet makes 10 announcement changes a second for
// HM_SOAK_MINUTES (default 60): in turn a goodbye, the return of the device
// that left longest ago, and a TXT change (a new firmware version). Every
// minute: PSS of the app's process tree, and the CPU time of each of its
// processes (host, web, network). Reports the memory growth per hour after
// the first 10 minutes (a least-squares line through the minute samples;
// runs under 30 minutes leave out their first third instead) and the CPU per
// change over all processes, one sample per minute.
import { readFileSync } from 'node:fs';
import { AppSession, Fleet, figure, requireNamespace, treeMemory, treePids, waitFor, writeResults } from '../lib/session.mjs';

requireNamespace();
const COUNT = 300;
const PER_SECOND = 10;
const MINUTES = Number(process.env.HM_SOAK_MINUTES ?? '60');
const WARM = MINUTES >= 30 ? 10 : Math.floor(MINUTES / 3);
const MiB = 1024 * 1024;
const HZ = 100; // USER_HZ on Linux
// Requests to the fleet still unanswered beyond this: the tick is skipped and counted.
const IN_FLIGHT_MAX = 50;
const GONE = 20;

const description = {
  serve: false,
  generate: {
    count: COUNT, name: 'Amp {i}', id: 'amp-{i}', host: 'amp-{i}.local.', ipv4: '127.0.1.1', port: 8080, start: 1,
    txt: { serial: 'SN{i}', vendor_id: '1', software_id: '13', firmware_version: '1.0.0' },
  },
};

/** CPU seconds of every process in the app's tree, by kind. */
function cpuByKind(appPid) {
  const out = { host: 0, web: 0, network: 0, other: 0 };
  for (const p of treePids(appPid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = readFileSync(`/proc/${p}/cmdline`, 'utf8');
      const kind = p === appPid ? 'host' : /WebKitWebProcess/.test(cmd) ? 'web' : /WebKitNetworkProcess/.test(cmd) ? 'network' : 'other';
      out[kind] += (Number(f[11]) + Number(f[12])) / HZ;
    } catch {
      // gone
    }
  }
  return out;
}

/** Least-squares slope of y over x. */
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den ? num / den : null;
}

const fleet = new Fleet();
const app = new AppSession();
const memory = []; // [minute, MiB]
const perMinute = []; // CPU ms per change, all processes, per minute
const byKind = { host: 0, web: 0, network: 0, other: 0 };
let changes = 0;
let skipped = 0;
let failed = 0;
try {
  await fleet.start(description);
  await app.start();
  const listed = () => app.driver.executeScript(
    `return document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app').devices.length;`)
    .catch(() => 0);
  await waitFor(`${COUNT} devices listed`, async () => (await listed()) >= COUNT, 240_000, 250);
  await new Promise((r) => setTimeout(r, 2000));
  const pid = app.appPid();

  // One change per tick, in turn: goodbye, return of the device gone longest, new firmware.
  const order = Array.from({ length: COUNT }, (_, i) => i + 1).sort(() => Math.random() - 0.5);
  const gone = [];
  const present = [...order];
  let step = 0;
  let firmware = 0;
  let inFlight = 0;
  const change = () => {
    const kind = step % 3;
    let path;
    let body = {};
    // About GONE devices are away at any time, each for a few seconds.
    if ((kind === 0 || (kind === 1 && gone.length < GONE)) && present.length > 1) {
      const id = present.shift();
      gone.push(id);
      path = `/devices/amp-${id}/goodbye`;
    } else if (kind === 1) {
      const id = gone.shift();
      present.push(id);
      path = `/devices/amp-${id}/announce`;
    } else {
      const id = present[(step >> 1) % present.length];
      firmware++;
      path = `/devices/amp-${id}/txt`;
      body = { txt: { serial: `SN${id}`, vendor_id: '1', software_id: '13', firmware_version: `1.${firmware >> 8}.${firmware & 255}` } };
    }
    step++;
    inFlight++;
    fleet.post(path, body).catch(() => failed++).finally(() => inFlight--);
    changes++;
  };

  const t0 = Date.now();
  let cpu0 = cpuByKind(pid);
  const cpuStart = cpu0;
  let changes0 = 0;
  memory.push([0, treeMemory(pid) / MiB]);
  console.log(`  minute 0: ${memory[0][1].toFixed(1)} MiB`);
  const interval = 1000 / PER_SECOND;
  let due = t0;
  for (let minute = 1; minute <= MINUTES; minute++) {
    const end = t0 + minute * 60_000;
    while (Date.now() < end) {
      if (inFlight < IN_FLIGHT_MAX) change();
      else skipped++;
      due += interval;
      const wait = due - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    const cpu = cpuByKind(pid);
    const sum = (c) => c.host + c.web + c.network + c.other;
    const ms = (1000 * (sum(cpu) - sum(cpu0))) / Math.max(1, changes - changes0);
    perMinute.push(ms);
    memory.push([minute, treeMemory(pid) / MiB]);
    console.log(`  minute ${minute}: ${memory.at(-1)[1].toFixed(1)} MiB, ${ms.toFixed(2)} ms CPU per change, ` +
      `${changes - changes0} changes`);
    cpu0 = cpu;
    changes0 = changes;
  }
  const cpuEnd = cpuByKind(pid);
  for (const k of Object.keys(byKind)) byKind[k] = (1000 * (cpuEnd[k] - cpuStart[k])) / Math.max(1, changes);
  await waitFor('the last changes', () => inFlight === 0, 30_000);
  const n = await listed();
  if (n < COUNT - 2 * GONE) throw new Error(`only ${n} of ${COUNT} devices listed at the end`);
} finally {
  await app.stop();
  await fleet.stop();
}

const after = memory.filter(([m]) => m >= WARM);
const growth = after.length >= 2 ? [60 * slope(after.map(([m]) => m), after.map(([, v]) => v))] : [];
const split = `per change: host ${byKind.host.toFixed(2)} ms, web ${byKind.web.toFixed(2)} ms, ` +
  `network ${byKind.network.toFixed(2)} ms, other ${byKind.other.toFixed(2)} ms`;
const counts = `${changes} changes in ${MINUTES} min` + (skipped ? `, ${skipped} ticks skipped (over ${IN_FLIGHT_MAX} requests to the fleet waiting)` : '') +
  (failed ? `, ${failed} refused by the fleet` : '');
console.log(`  ${split}; ${counts}`);
writeResults('soak', [
  figure('7a', 'Soak: memory growth per hour after the first 10 minutes', 'MiB/h',
    `least-squares line through PSS of the app's process tree, sampled every minute from minute ${WARM} on`, {
      app: growth, target: '< 10 MiB/h',
      reason: growth.length ? null : `fewer than two memory samples after minute ${WARM}`,
      note: `${MINUTES}-minute run${MINUTES < 30 ? ` (shortened: growth fitted after its first ${WARM} min)` : ''}; ` +
        `MiB by minute: ${memory.map(([, v]) => v.toFixed(0)).join(' ')}`,
      extra: { memory_mib_by_minute: memory },
    }),
  figure('7b', 'Soak: CPU per announcement change, all processes', 'ms',
    'CPU time of the app\'s host, web and network processes over each minute, divided by that minute\'s changes', {
      app: perMinute, target: '< 5 ms', note: `${split}; ${counts}`, extra: { per_change_ms: byKind },
    }),
], `The real app (automation build, WebKitWebDriver) with ${COUNT} simulated devices (tests/fleet, announce only, on ` +
  `loopback) listed, while the fleet makes ${PER_SECOND} announcement changes a second for ${MINUTES} minutes: in turn ` +
  'a goodbye, the return of the device gone longest, and a new firmware version in a TXT record. Memory: PSS of the ' +
  'process tree every minute. CPU: user + system time of each process in the tree (host, WebKit web and network ' +
  'processes), per change.');
