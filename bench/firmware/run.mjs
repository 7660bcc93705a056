// Firmware at scale, in the real app under WebKitWebDriver.
//
// Ten simulated devices (tests/fleet, on loopback) run firmware 1.0.0 of a
// software ID for which a 16 MiB image of random bytes is shipped (a copy of
// the app whose resource folder holds it). On the update page the benchmark
// clicks "Update All" and times, in the page, from the click until no row
// shows an update button, an upload in progress or a spinner other than
// "Restarting" any more (every device has answered its upload; the restart
// that follows is the device's time, not the app's).
// The peer is 10 parallel `curl --data-binary` uploads of the same file to the
// same devices. Memory: PSS of the app's process tree, sampled every 20 ms
// during an update of its own (sampling takes CPU the timed update must not
// lose); the figure is the peak minus the value before the click, against the
// bytes uploaded in total. A fresh app per repetition.
// History: the records a 1000-device "Update All" writes (a start, an
// accepted and an end record per device) through the page's own writer
// (ui/stores/history.ts, bundled alone with a bridge client of its own and
// injected into the app's page) into the host's history, issued as the store
// issues them with "All" at once: from the first write until the last is
// answered. Each repetition is a new job in the same app, and the image's
// mtime is changed before it, so each pays the image's digest once, as the
// first job after a start does. Against 5a of the same run.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { AppSession, BUILD, Fleet, REPS, ROOT, appWithFirmware, figure, inPage, requireNamespace, treeMemory, waitFor, writeResults } from '../lib/session.mjs';

const DEVICES = 10;
const HISTORY_DEVICES = 1000;
const SIZE = 16 * 1024 * 1024;
const IMAGE = 'Brunda-9.9.9.bin'; // software ID 13

requireNamespace();
// A copy of the app beside a resource folder that also holds the image.
const { dir: appDir, exe } = appWithFirmware('firmware-app', { [IMAGE]: randomBytes(SIZE) });
const image = join(appDir, 'resources', 'firmware', IMAGE);

const description = {
  devices: Array.from({ length: DEVICES }, (_, i) => ({
    name: `Bench Amp ${i + 1}`,
    id: `amp-${i + 1}`,
    host: `bench-amp-${i + 1}.local.`,
    addresses: [`127.0.1.${i + 1}`],
    port: 8080,
    txt: { serial: `FW${i + 1}`, vendor_id: '1', software_id: '13', firmware_version: '1.0.0' },
    upload: { result: 'ok' },
  })),
};

function curlAll() {
  const t0 = performance.now();
  return Promise.all(description.devices.map((d) => new Promise((res, rej) => {
    const p = spawn('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '--noproxy', '*', '--data-binary', `@${image}`,
      `http://${d.addresses[0]}:${d.port}/api/firmware`], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (b) => (out += b));
    p.on('exit', (c) => (c === 0 && out === '200' ? res() : rej(new Error(`curl to ${d.addresses[0]}: ${c} ${out}`))));
  }))).then(() => performance.now() - t0);
}

const appMs = [];
const peerMs = [];
const growth = [];
const fleet = new Fleet();

// One "Update All" in a fresh app: the time from the click on "Start" until
// every row shows its outcome, and with `sample` the peak memory growth.
async function updateAll(sample) {
  const app = new AppSession();
  try {
    await app.start({ binary: exe });
    const d = app.driver;
    await waitFor('10 devices offered an update', () => d.executeScript(
      `if (!document.querySelector('.update-page')) location.hash = '#/update';
       return document.querySelectorAll('.update-table .update-btn').length === arguments[0] && !document.querySelector('.update-all[disabled], .update-all.disabled');`, DEVICES), 60_000, 100)
      .catch(async (e) => {
        const page = await d.executeScript(`return document.body.innerText.slice(0, 800);`).catch(() => '');
        throw new Error(`${e.message}; the page shows: ${page}; the app wrote: ${app.output.slice(-1500)}`);
      });
    const pid = app.appPid();
    await new Promise((r) => setTimeout(r, 1000));
    const before = sample ? treeMemory(pid) : 0;
    let peak = before;
    const sampler = sample ? setInterval(() => (peak = Math.max(peak, treeMemory(pid))), 20) : undefined;
    let ms;
    try {
      ms = await inPage(d, `
        const btn = document.querySelector('.update-all');
        const settled = () => document.querySelectorAll('.update-table tbody tr').length === args[0] &&
          !document.querySelector('.update-table .update-btn, .update-table .upload-progress') &&
          [...document.querySelectorAll('.update-table .q-spinner')].every((s) => s.closest('.restarting'));
        btn.click();
        const start = await new Promise((res) => {
          const find = () => {
            const b = document.querySelector('.update-all-dialog .start');
            if (b) res(b);
            else requestAnimationFrame(find);
          };
          find();
        });
        // every device at once, as this benchmark has always measured
        const canary = document.querySelector('.update-all-dialog .canary');
        if (canary && canary.getAttribute('aria-checked') === 'true') canary.click();
        const t0 = performance.now();
        start.click();
        await new Promise((res) => {
          const check = () => (settled() ? res() : requestAnimationFrame(check));
          requestAnimationFrame(check);
        });
        return performance.now() - t0;`, DEVICES);
    } finally {
      clearInterval(sampler);
    }
    if (sample) peak = Math.max(peak, treeMemory(pid));
    const warnings = await d.executeScript(`return document.querySelectorAll('.update-table .warning').length;`);
    if (warnings) throw new Error(`${warnings} of the updates failed`);
    return { ms, growth: (peak - before) / 1048576 };
  } finally {
    await app.stop();
  }
}

// Both sides wait on the simulated fleet, one Python process, and both come out
// bimodal on a two-core machine: with five pairs the median of either side can
// land in its slow mode alone. Nine alternating pairs hold it.
const RUNS = Math.max(REPS, 9);

const bundleDir = join(BUILD, 'bench', 'history-bundle');
const built = spawnSync(join(ROOT, 'ui', 'node_modules', '.bin', 'vite'), ['build', '--config', 'e2e/probe-bundle.config.ts'], {
  cwd: join(ROOT, 'ui'),
  env: { ...process.env, HM_BRIDGE_BUNDLE_DIR: bundleDir, HM_BUNDLE_ENTRY: join(ROOT, 'bench', 'firmware', 'history-writer.ts'),
    HM_BUNDLE_NAME: 'HmHistoryBench' },
  stdio: 'inherit',
});
if (built.status !== 0) throw new Error('cannot bundle the history writer');
const writer = readFileSync(join(bundleDir, 'HmHistoryBench.js'), 'utf8');

// The history records of a 1000-device "Update All", RUNS times in one app; ms per repetition.
async function historyWrites() {
  const app = new AppSession();
  const times = [];
  try {
    await app.start({ binary: exe });
    const d = app.driver;
    await waitFor('the bridge relay in the app page', () => d.executeScript(`let r = false; const m = () => (r = true);
      document.addEventListener('hm-bridge-ready', m);
      document.dispatchEvent(new CustomEvent('hm-bridge-ping'));
      document.removeEventListener('hm-bridge-ready', m); return r;`));
    // The bundle's name is a variable of the injected script alone: kept on the window.
    await d.executeScript(`${writer}\n;window.HmHistoryBench = HmHistoryBench; HmHistoryBench.connect();`);
    for (let rep = 0; rep < RUNS; rep++) {
      const at = new Date(Date.UTC(2026, 0, 1, 0, 0, rep));
      utimesSync(image, at, at);
      const r = await inPage(d, `
        const w = HmHistoryBench;
        const [n, rep, imagePath] = args;
        const job = 'bench-history-' + rep + '-' + Date.now();
        const t = w.localIso();
        const rec = (i, fields) => ({
          id: job + '-' + i, job, job_kind: 'all', seq: i + 1, name: 'Bench Amp ' + (i + 1),
          ip: '127.0.' + (1 + Math.floor(i / 250)) + '.' + (1 + (i % 250)), host: 'bench-amp-' + (i + 1) + '.local.',
          model: 'HM 8', serial: 'FW' + (i + 1), firmware_before: '1.0.0', firmware_after: '', version: '9.9.9', imagePath,
          outcome: 'in progress', reason: '', cause: '', note: '', started: t, uploaded: '', finished: '', ...fields,
        });
        // built before the clock starts: the writer's cost, not the benchmark's
        const ids = Array.from({ length: n }, (_, i) => i);
        const starts = ids.map((i) => rec(i, {}));
        const accepted = ids.map((i) => rec(i, { uploaded: t }));
        const ends = ids.map((i) => rec(i, { uploaded: t, finished: t, outcome: 'verified', firmware_after: '9.9.9' }));
        const t0 = performance.now();
        for (const r of starts) w.recordUpdate(r);
        for (const r of accepted) w.recordUpdate(r);
        for (const r of ends) w.recordUpdate(r);
        await w.historyWritten();
        const ms = performance.now() - t0;
        const kept = await w.host().invoke('hm:history|job', { job });
        return { ms, kept: kept.length, verified: kept.filter((k) => k.outcome === 'verified' && k.image_sha256).length };`,
      HISTORY_DEVICES, rep, image);
      if (r.kept !== HISTORY_DEVICES || r.verified !== HISTORY_DEVICES)
        throw new Error(`the history kept ${r.kept} records, ${r.verified} verified with the image's digest, of ${HISTORY_DEVICES}`);
      times.push(r.ms);
      console.log(`  history: ${3 * HISTORY_DEVICES} records in ${r.ms.toFixed(0)} ms`);
    }
  } finally {
    await app.stop();
  }
  return times;
}
let historyMs = [];

await fleet.start(description);
try {
  for (let rep = 0; rep < RUNS; rep++) {
    peerMs.push(await curlAll());
    // The memory sampler reads every process's page tables fifty times a
    // second; it runs in a repetition of its own, so the timed one (like the
    // peer's) shares the machine with nothing but the fleet.
    appMs.push((await updateAll(false)).ms);
    growth.push((await updateAll(true)).growth);
    console.log(`  app ${appMs.at(-1).toFixed(0)} ms (growth ${growth.at(-1).toFixed(0)} MiB), curl ${peerMs.at(-1).toFixed(0)} ms`);
  }
  const uploads = (await fleet.devices()).flatMap((x) => x.uploads ?? []);
  if (uploads.some((u) => u.bytes !== SIZE)) throw new Error('a device received an incomplete image');
  historyMs = await historyWrites();
} finally {
  await fleet.stop();
  rmSync(appDir, { recursive: true, force: true });
}

const total = (DEVICES * SIZE) / 1048576;
writeResults('firmware', [
  figure('5a', 'Firmware: "Update All", 16 MiB to 10 devices', 'ms', 'click on "Update All" until every row shows its outcome', {
    app: appMs, floor: peerMs, floorName: '10 parallel `curl --data-binary` uploads of the same file to the same devices', target: '<= 1.2x',
  }),
  figure('5b', 'Firmware: peak memory growth during "Update All"', 'MiB', 'peak PSS of the process tree during the update minus before it, against the bytes uploaded', {
    app: growth, floor: Array(growth.length).fill(total), floorName: `total bytes uploaded (${DEVICES} x 16 MiB)`, target: '<= 64 MiB',
  }),
  // Per device on both sides: the records of a 1000-device job against the
  // time an "Update All" takes per device, so that the scales match.
  figure('5c', `Firmware: history records of a ${HISTORY_DEVICES}-device "Update All", per device`, 'ms',
    `${3 * HISTORY_DEVICES} records (a start, an accepted and an end per device) through the page's own history writer, ` +
    `first write until the last is answered, divided by ${HISTORY_DEVICES}`, {
      app: historyMs.map((ms) => ms / HISTORY_DEVICES), floor: appMs.map((ms) => ms / DEVICES),
      floorName: `5a of this run per device (divided by ${DEVICES})`, target: '<= 0.05x',
      note: `the target is 5% of 5a per device; all ${HISTORY_DEVICES} devices' records at once, each repetition paying the image's SHA-256 once`,
    }),
], 'Firmware update of 10 simulated devices (tests/fleet on loopback) from a 16 MiB image shipped with a copy of the ' +
  'app: wall time in the page from the click on "Update All" until every row shows its outcome, against 10 parallel ' +
  '`curl --data-binary` uploads of the same file to the same devices; peak PSS growth of the app\'s process tree ' +
  '(sampled every 20 ms, in a repetition of its own) against the total bytes uploaded. A fresh app per repetition. History: the ' +
  `${3 * HISTORY_DEVICES} records of a ${HISTORY_DEVICES}-device "Update All" written through the page's own history writer ` +
  'into the host\'s history, all devices at once, in one app, a new job per repetition.');
