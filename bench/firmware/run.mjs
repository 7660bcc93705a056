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
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { AppSession, Fleet, REPS, appWithFirmware, figure, inPage, requireNamespace, treeMemory, waitFor, writeResults } from '../lib/session.mjs';

const DEVICES = 10;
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
], 'Firmware update of 10 simulated devices (tests/fleet on loopback) from a 16 MiB image shipped with a copy of the ' +
  'app: wall time in the page from the click on "Update All" until every row shows its outcome, against 10 parallel ' +
  '`curl --data-binary` uploads of the same file to the same devices; peak PSS growth of the app\'s process tree ' +
  '(sampled every 20 ms, in a repetition of its own) against the total bytes uploaded. A fresh app per repetition.');
