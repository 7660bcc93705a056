// The update table as drawn by the real app on two screens at three zooms:
// whatever a row shows (a failure with a 300-character reason, a cancelled or
// restarting device, an upload in flight, a verified device, the row's own
// question), no visible text lies over a button, and a row's top edge stays
// where it was before its update started.
import { execFileSync } from 'node:child_process';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { AppSession, TITLE, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { appSuiteHooks, controlNames, rowOf, rowsReport, updateRows } from './views';

const LONG = `${'The image does not fit this hardware revision; '.repeat(7)}`.slice(0, 300);

const amp = (id: string, name: string, n: number, upload: object, reboot: object = { enabled: false }) =>
  fleetAmp(id, name, `127.0.8.${n}`, { model: 'HM 8', serial: `L-${n}`, firmware_version: '2.0.0' }, { upload, reboot });

const FLEET = {
  devices: [
    amp('long', 'Long Reason', 1, { result: 'error', body: LONG }),
    amp('cancelled', 'Cancelled Upload', 2, { result: 'hold', stall_seconds: 600 }),
    amp('flight', 'In Flight', 3, { result: 'hold', stall_seconds: 600 }),
    // accepted, then silent: it stays restarting for the whole test
    amp('restart', 'Restarting Unit', 4, { result: 'ok' }, { enabled: true, delay: 600, down: 1, new_firmware: '2.1.0' }),
    amp('good', 'Verified Unit', 5, { result: 'ok' }, { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' }),
    amp('asker', 'Asking Row', 6, { result: 'ok' }),
    amp('idle', 'Idle Row', 7, { result: 'ok' }),
  ],
};

interface Box { left: number; top: number; right: number; bottom: number }
interface Drawn {
  name: string;
  top: number;
  height: number;
  buttons: (Box & { label: string })[];
  texts: (Box & { text: string })[];
}

// Every row's buttons, and each piece of visible text as drawn: a text node's
// own box, cut by every ancestor in the row that clips its overflow.
const DRAWN = `
  const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const cut = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  const rows = [...document.querySelectorAll('.update-table tbody tr:not(.rows-before)')];
  return rows.map((tr) => {
    const buttons = [...tr.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0)
      .map((b) => ({ label: b.getAttribute('aria-label') || b.textContent.trim(), ...box(b.getBoundingClientRect()) }));
    const texts = [];
    const walk = document.createTreeWalker(tr, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || el.closest('button') || el.closest('.sr-only')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      let b = box(range.getBoundingClientRect());
      for (let a = el; a && a !== tr; a = a.parentElement) {
        if (getComputedStyle(a).overflowX !== 'visible') b = cut(b, a.getBoundingClientRect());
      }
      if (b.right - b.left > 0.5 && b.bottom - b.top > 0.5) texts.push({ text: n.textContent.trim().slice(0, 40), ...b });
    }
    const r = tr.getBoundingClientRect();
    return { name: tr.querySelectorAll('td')[1].textContent.trim(), top: r.top + scrollY, height: r.height, buttons, texts };
  });`;

const overlaps = (a: Box, b: Box) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;

function collisions(drawn: Drawn[]): string[] {
  const found: string[] = [];
  for (const row of drawn)
    for (const t of row.texts)
      for (const b of row.buttons) if (overlaps(t, b)) found.push(`${row.name}: "${t.text}" over ${b.label}`);
  return found;
}

function xdotool(display: string, ...args: string[]): string {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

// The page's state store, through the mounted Vue application.
const STORE = `document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app')`;

for (const screen of ['1366x768', '1280x800']) {
  describe.runIf(insideNamespace())(`the update table on a ${screen} screen`, () => {
    const fleet = new Fleet();
    const app = new AppSession();
    let d: WebDriver;
    const drawn = () => d.executeScript(DRAWN) as Promise<Drawn[]>;
    const start = (serial: string) =>
      d.executeScript(`const s = ${STORE}; s.updateFirmware(s.devices.find((x) => x.serial === arguments[0])).catch(() => {});`,
        serial);

    beforeAll(async () => {
      await fleet.start(FLEET);
      await app.start({ screen });
      d = app.driver;
      await waitFor('the fleet', async () => (await controlNames(d)).length === FLEET.devices.length, 60_000);
      await d.executeScript(`location.hash = '#/update';`);
      await waitFor('every update button', async () =>
        (await updateRows(d)).filter((r) => r.button).length === FLEET.devices.length, 60_000);
    });
    appSuiteHooks(`updatelayout-${screen}`, app, fleet, { details: () => rowsReport(d) });

    it('keeps every row in place and every text off the buttons, in every state and zoom', async () => {
      const before = await drawn();
      expect(collisions(before)).toEqual([]);

      for (const s of ['L-1', 'L-2', 'L-3', 'L-4', 'L-5']) await start(s);
      await d.findElement(By.xpath(`//tr[td[normalize-space()='Asking Row']]//button[contains(@class,'update-btn')]`))
        .click();
      await waitFor('the cancel button', async () => (await rowOf(await updateRows(d), 'Cancelled Upload'))?.cancel, 20_000);
      await d.findElement(By.xpath(`//tr[td[normalize-space()='Cancelled Upload']]//button[contains(@class,'cancel-btn')]`))
        .click();
      await waitFor('every state', async () => {
        const rows = await updateRows(d);
        const r = (n: string) => rowOf(rows, n);
        return r('Long Reason')?.warning && r('Cancelled Upload')?.reason === 'Cancelled' && r('In Flight')?.cancel &&
          r('Restarting Unit')?.restarting && r('Verified Unit')?.verified &&
          (await d.findElements(By.css('.confirm-btn'))).length === 1;
      }, 60_000);
      expect(rowOf(await updateRows(d), 'Long Reason')!.reason).toBe(`Device answered 500: ${LONG}`);

      const after = await drawn();
      expect(collisions(after)).toEqual([]);
      // the rows did not move, nor change height
      expect(after.map((r) => [r.name, Math.round(r.top), Math.round(r.height)])).toEqual(
        before.map((r) => [r.name, Math.round(r.top), Math.round(r.height)]));
      // the reason is cut before its buttons, not wrapped
      const long = after.find((r) => r.name === 'Long Reason')!;
      const reason = long.texts.find((t) => t.text.startsWith('Device answered 500'))!;
      expect(reason.bottom - reason.top).toBeLessThan(24);

      // 90 % and 121 %, as the View menu's steps give them
      const win = xdotool(app.display.name, 'search', '--onlyvisible', '--name', `^${TITLE}$`).split('\n')[0];
      const width = async () => (await d.executeScript('return window.innerWidth')) as number;
      const actual = await width();
      const zoom = async (keys: string[], what: string, check: (w: number) => boolean) => {
        for (const k of keys) {
          xdotool(app.display.name, 'windowfocus', '--sync', win);
          xdotool(app.display.name, 'key', '--clearmodifiers', k);
        }
        await waitFor(what, async () => check(await width()), 10_000);
        await new Promise((r) => setTimeout(r, 500));
      };
      await zoom(['ctrl+minus'], 'zoomed out', (w) => w > actual);
      expect(collisions(await drawn())).toEqual([]);
      await zoom(['ctrl+0', 'ctrl+plus', 'ctrl+plus'], 'zoomed in', (w) => w < actual * 0.85);
      expect(collisions(await drawn())).toEqual([]);
      await zoom(['ctrl+0'], 'the actual size', (w) => w === actual);
    });
  });
}
