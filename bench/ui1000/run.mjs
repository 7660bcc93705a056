// A UI with 1000 devices (or the count given: run.mjs 3000), in the real app
// under WebKitWebDriver.
//
// 1000 simulated devices (tests/fleet, announce only) fill the control page.
// Keystroke: WebKitWebDriver types one character into the search field (or
// deletes it); the page records the keydown time and the time after the next
// frame that follows the list's change (the redraw), for 2 x REPS keystrokes.
// Announcement: with the list scrolled to its end, the fleet announces one more
// device; the time runs from just before the benchmark asks the fleet to
// announce it until the frame after its card is in the list (page and
// benchmark share the machine's clock). The list renders only the cards in
// view, so the benchmark waits for the group labels to count every device.
// Both are taken while ten more devices take a 16 MiB image over a slow link
// (upload progress) and then restart without coming back (verification).
// Memory: PSS of the app's process tree (host, web and network processes)
// once every device is listed, before the uploads; a run with another count
// than 1000 reports the growth per 1000 devices against ui1000's result.
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, Fleet, REPS, RESULTS, appWithFirmware, figure, inPage, requireNamespace, treeMemory, waitFor, writeResults } from '../lib/session.mjs';

const COUNT = Number(process.argv[2] ?? '1000');
const MiB = 1024 * 1024;
const BUSY = 10;
requireNamespace();

// A copy of the app beside a resource folder that also holds a 16 MiB image
// for the busy devices' software ID.
const { exe } = appWithFirmware(`ui${COUNT}-app`, { 'Kovex-9.9.9.bin': randomBytes(16 * 1024 * 1024) });

const description = {
  serve: false,
  generate: {
    count: COUNT, name: 'Amp {i}', id: 'amp-{i}', host: 'amp-{i}.local.', ipv4: '127.0.1.1', port: 8080, start: 1,
    txt: { serial: 'SN{i}', vendor_id: '1', software_id: '13', firmware_version: '1.0.0', model: 'Model {i}' },
  },
  // software ID 14: only these are offered the image
  devices: Array.from({ length: BUSY }, (_, i) => ({
    name: `Busy Amp ${i + 1}`, id: `busy-${i + 1}`, host: `busy-${i + 1}.local.`, addresses: [`127.0.2.${i + 1}`],
    port: 8080, serve: true,
    txt: { serial: `BUSY${i + 1}`, vendor_id: '1', software_id: '14', firmware_version: '1.0.0' },
    upload: { result: 'ok', read_rate: 1_000_000 },
    reboot: { enabled: true, delay: 0.1, down: 3600 },
  })),
};

const keyMs = [];
const announceMs = [];
let treeMiB = null;
const fleet = new Fleet();
const app = new AppSession();
try {
  await fleet.start(description);
  await app.start({ binary: exe });
  const d = app.driver;
  // The list renders only the cards in view; the group labels count them all.
  // The discovery engine can miss some of a thousand simultaneous
  // announcements; the devices it still lacks after a while announce again,
  // so the figure is always taken with the whole fleet on the page.
  const shown = () => d.executeScript(
    `return [...document.querySelectorAll('.groups .group-label')]
      .reduce((n, l) => n + Number(/\\((\\d+)\\)/.exec(l.textContent)?.[1] ?? 0), 0);`).catch(() => 0);
  const limitS = 240 * Math.max(1, COUNT / 1000);
  const deadline = Date.now() + limitS * 1000;
  let announcedAgain = 0;
  for (let round = 0; (await shown()) < COUNT + BUSY; round++) {
    if (Date.now() > deadline) throw new Error(`only ${await shown()} of ${COUNT} devices on the page after ${limitS} s`);
    if (round > 0 && round % 60 === 0) {
      const hosts = new Set(await d.executeScript(
        // the store's records, through the app's own pinia instance
        `return document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app')
          .devices.map((x) => x.host);`));
      for (let i = 1; i <= COUNT; i++) {
        if (!hosts.has(`amp-${i}.local.`)) {
          await fleet.post(`/devices/amp-${i}/txt`, {});
          announcedAgain++;
        }
      }
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  if (announcedAgain) console.log(`  ${announcedAgain} announcements repeated for devices the app had missed`);
  await new Promise((r) => setTimeout(r, 1000));
  treeMiB = treeMemory(app.appPid()) / MiB;
  console.log(`  ${COUNT} devices listed: ${treeMiB.toFixed(1)} MiB (PSS of the app's process tree)`);
  // The busy devices' updates run in the store whichever page is shown.
  await d.executeScript(`const s = document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app');
    s.verifyTimeoutSeconds = 3600;
    for (const x of s.devices.filter((r) => r.serial.startsWith('BUSY'))) s.updateFirmware(x).catch(() => {});`);
  await waitFor('the busy uploads', async () => (await d.executeScript(
    `return document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app')
      .devices.filter((r) => r.serial.startsWith('BUSY') && r.update?.updating).length;`)) === BUSY, 10_000);
  // Watches the list: resolves with the time after the first frame that follows a change.
  await d.executeScript(`window.__hmRedraw = () => new Promise((res) => {
      const list = document.querySelector('.left-content');
      const mo = new MutationObserver(() => { mo.disconnect();
        requestAnimationFrame(() => setTimeout(() => res(performance.timeOrigin + performance.now()), 0)); });
      mo.observe(list, { childList: true, subtree: true, characterData: true });
    });
    const input = document.querySelector('.search-field input');
    input.addEventListener('keydown', () => { window.__hmKeyAt = performance.timeOrigin + performance.now(); }, true);`);
  const input = await d.findElement({ css: '.search-field input' });
  const keys = ['7', '\uE003']; // a digit, then Backspace
  for (let i = 0; i < 2 * REPS; i++) {
    await d.executeScript('window.__hmWait = window.__hmRedraw();');
    await input.sendKeys(keys[i % 2]);
    const ms = await inPage(d, 'const at = await window.__hmWait; return at - window.__hmKeyAt;');
    keyMs.push(ms);
    console.log(`  keystroke ${i + 1}: ${ms.toFixed(1)} ms`);
    await new Promise((r) => setTimeout(r, 300));
  }
  // New devices join the end of their group: the list is scrolled there, so
  // each new card comes into view.
  await d.executeScript(`document.querySelector('.left-panel .q-scrollarea__container').scrollTop = 1e9;`);
  await new Promise((r) => setTimeout(r, 500));
  for (let i = 0; i < REPS; i++) {
    const name = `Late Amp ${i + 1}`;
    await d.executeScript(`const name = arguments[0];
      const list = document.querySelector('.left-content');
      const has = () => [...list.querySelectorAll('.card .bold')].some((e) => e.textContent.trim() === name);
      window.__hmCard = new Promise((res) => {
        const mo = new MutationObserver(() => { if (has()) { mo.disconnect();
          requestAnimationFrame(() => setTimeout(() => res(performance.timeOrigin + performance.now()), 0)); } });
        mo.observe(list, { childList: true, subtree: true, characterData: true });
      });`, name);
    const t0 = performance.timeOrigin + performance.now();
    await fleet.post('/devices', {
      name, id: `late-${i + 1}`, host: `late-${i + 1}.local.`, addresses: [`127.0.9.${i + 1}`], port: 8080, serve: false,
      txt: { serial: `LATE${i + 1}`, vendor_id: '1', software_id: '13', firmware_version: '1.0.0' },
    });
    const at = await inPage(d, 'return await window.__hmCard;');
    announceMs.push(at - t0);
    console.log(`  announcement ${i + 1}: ${announceMs.at(-1).toFixed(1)} ms`);
  }
} finally {
  await app.stop();
  await fleet.stop();
}

const [keyId, cardId, memId] = COUNT === 1000 ? ['6a', '6b', null] : COUNT === 3000 ? ['6c', '6d', '6e'] : ['key', 'card', 'memory'];
const figures = [
  figure(keyId, `${COUNT} devices: keystroke in search to redrawn list`, 'ms', 'keydown in the search field until the frame after the list changed', {
    app: keyMs, target: '< 100 ms', extra: { tree_mib: treeMiB },
  }),
  figure(cardId, `${COUNT} devices: announcement to its card`, 'ms', 'request to the fleet to announce a device until the frame after its card appeared', {
    app: announceMs, target: '< 100 ms',
  }),
];
if (memId) {
  // The growth from 1000 devices to this count, from ui1000's result of the same scripts/bench run.
  const base = join(RESULTS, 'ui1000.json');
  const at1000 = existsSync(base) ? JSON.parse(readFileSync(base, 'utf8')).figures.find((f) => f.id === '6a')?.extra?.tree_mib : null;
  const perK = at1000 != null && treeMiB != null ? [(treeMiB - at1000) / ((COUNT - 1000) / 1000)] : [];
  figures.push(figure(memId, 'Host plus page memory per 1000 devices', 'MiB',
    `PSS of the app's process tree with every device listed: (${COUNT} devices - 1000 devices) / ${(COUNT - 1000) / 1000}`, {
      app: perK, target: '(reported)',
      reason: perK.length ? null : 'needs ui1000\'s result of the same run (scripts/bench ui1000 ui3000)',
      note: perK.length ? `${at1000.toFixed(1)} MiB at 1000 devices, ${treeMiB.toFixed(1)} MiB at ${COUNT}` : null,
    }));
}
writeResults(`ui${COUNT}`, figures, `The control page with ${COUNT} simulated devices (tests/fleet, announce only, on loopback), while ${BUSY} more ` +
  'take a 16 MiB image at 1 MB/s and then restart without coming back (progress, then verification). Keystroke: ' +
  'WebKitWebDriver types a digit into the search field, then deletes it; the page times keydown to the frame after the ' +
  'list changed. Announcement: with the list scrolled to its end, one more device is announced by the fleet; ' +
  'timed from the request to the fleet ' +
  '(which includes the fleet\'s own work) until the frame after its card appeared. Memory: PSS of the app\'s ' +
  'process tree (host, web and network processes) once every device is listed, before the uploads.');
