// Drives the demo without a display: waits for the fleet in the app, saves a
// screenshot of each page (the control page with the first amp's page open)
// and of the "Update All" dialog, and prints what it found.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Builder } from 'selenium-webdriver';

const [server, app, outDir, seconds, display] = process.argv.slice(2);
// WebDriver's own screenshot can stall in this setup; grab the display instead.
const shoot = (file) => execFileSync('import', ['-display', display, '-window', 'root', file]);
mkdirSync(outDir, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const d = await new Builder()
  .usingServer(server)
  .withCapabilities({
    browserName: 'heliomark-control-center-automation',
    'webkitgtk:browserOptions': { binary: app, args: [] },
  })
  .build();
try {
  const end = Date.now() + Number(seconds) * 1000;
  const groups = () =>
    d.executeScript(`return [...document.querySelectorAll('.groups .group')].map((g) => ({
      label: g.querySelector('.group-label').textContent.trim(),
      devices: [...g.querySelectorAll('.group-devices .root')].map((c) =>
        [...c.querySelectorAll('.info .ellipsis')].map((e) => e.textContent.trim()).join('  ')),
    }))`);
  // wait until the list stops growing, or the time is up
  let last = -1;
  let stable = 0;
  while (Date.now() < end && stable < 6) {
    await sleep(500);
    const n = (await groups()).reduce((s, g) => s + g.devices.length, 0);
    stable = n === last && n > 0 ? stable + 1 : 0;
    last = n;
  }
  const base = (await d.getCurrentUrl()).split('#')[0];
  const found = await groups();
  // the first amp's own page in the frame
  await d.executeScript(`document.querySelector('.group-devices .root[role=button]')?.click()`);
  await sleep(2500);
  const control = join(outDir, 'control-page.png');
  shoot(control);
  await d.get(`${base}#/update`);
  await sleep(1500);
  const update = join(outDir, 'update-page.png');
  shoot(update);
  // "Update All" asks first (with the confirmation dialog): its screenshot,
  // then Cancel. A build without the dialog starts the simulated updates.
  const shots = [control, update];
  await d.executeScript(`document.querySelector('.update-all')?.click()`);
  let dialog = false;
  for (let i = 0; i < 20 && !dialog; i++) {
    await sleep(250);
    dialog = await d.executeScript(`return !!document.querySelector('.q-dialog')`);
  }
  if (dialog) {
    await sleep(800);
    const shot = join(outDir, 'update-all-dialog.png');
    shoot(shot);
    shots.push(shot);
    await d.executeScript(`[...document.querySelectorAll('.q-dialog button')].find((b) => /cancel/i.test(b.textContent))?.click()`);
  } else {
    console.log('"Update All" showed no dialog in this build: no dialog screenshot.');
  }
  console.log('Devices found:');
  for (const g of found) {
    console.log(`  ${g.label}`);
    for (const line of g.devices) console.log(`    ${line}`);
  }
  console.log(`Screenshots:\n  ${shots.join('\n  ')}`);
} finally {
  await d.quit();
}
