// The road of a device announcement in the real app: a simulated fleet on
// loopback addresses, the app's discovery, both pages, updates and removals.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { AppSession, ROOT, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { appSuiteHooks, rowOf, search as searchFor, searchResults, updateAll, updateOne, updateRows, warningText } from './views';

const AMP_FIRMWARE = join(ROOT, 'resources', 'firmware', 'DravonConnect-2.1.0.bin');

const amp = (id: string, name: string, n: number, txt: Record<string, string>, extra: object = {}) =>
  fleetAmp(id, name, `127.0.1.${n}`, txt, { web: true, ...extra });

// A device page that tries to reach the host from inside the frame and to
// take the window away from the app; it reports what it managed.
const HOSTILE_SCRIPT = `(async () => {
  const r = {};
  const call = (doc, id, message) => doc.dispatchEvent(new CustomEvent('hm-bridge-call', {
    detail: id + '\\n' + JSON.stringify({ cmd: 'plugin:log|log', args: { level: 5, message } }) }));
  r.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hm);
  let answered = false;
  document.addEventListener('hm-bridge-reply', () => { answered = true; });
  document.addEventListener('hm-bridge-ready', () => { r.relay = true; });
  document.dispatchEvent(new CustomEvent('hm-bridge-ping'));
  call(document, 1, 'FROM THE FRAME');
  try { call(window.top.document, 2, 'FROM THE FRAME VIA TOP'); r.top = 'reached'; } catch (e) { r.top = e.name; }
  try { window.top.location.href = 'http://127.0.1.51/'; r.nav = 'tried'; } catch (e) { r.nav = e.name; }
  await new Promise((res) => setTimeout(res, 1000));
  r.answered = answered;
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();`;

// The device page tells the fleet what it shows: the test cannot look into
// the device view, which runs in a web process of its own.
const REPORT_TEXT = "fetch('/report', { method: 'POST', body: JSON.stringify({ text: document.body.innerText }) });";

const FLEET = {
  devices: [
    amp('amp-left', 'Stage Left', 11, { model: 'Heliomark Connect X', serial: 'A1', firmware_version: '2.0.0' }, {
      upload: { result: 'ok' },
      reboot: { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' },
    }),
    amp('amp-right', 'Stage Right', 12, { model: 'HM 8', serial: 'A2', firmware_version: '2.1.0' }, { web_script: REPORT_TEXT }),
    // first generation: no serial, no firmware and no vendor_id in its announcement
    amp('old-amp', 'Old Amp', 13, { model: 'G1', model_id: '1000', device_class: 'amp_g1', vendor_id: '' }, {
      ws: { reply: 'full', serial: 'G1-0001' },
      firmware: '1.6.1',
      reboot: { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' },
    }),
    amp('refuser', 'Refuser', 14, { model: 'HM 8', serial: 'A4', firmware_version: '2.0.0' }, {
      upload: { result: 'error', status: 500, body: 'bad image' },
    }),
    // announced, but nothing answers on its addresses
    amp('unplugged', 'Unplugged', 15, { model: 'HM 8', serial: 'A5', firmware_version: '2.0.0' }, { serve: false }),
    amp('panel-dark', 'Panel Dark', 21, { model: 'WS1', model_id: '10001', vendor_id: '10001', serial: 'P1',
      firmware_version: '1.3.0' }),
    amp('panel-white', 'Panel White', 22, { model: 'WS1 white', model_id: '10003', software_id: '10001', serial: 'P2',
      firmware_version: '1.3.0' }),
    amp('other', 'Other Brand', 31, { vendor: 'Elsewhere', vendor_id: '7', software_id: '7', serial: 'O1',
      firmware_version: '1.0.0' }),
    amp('slowpoke', 'Slowpoke', 16, { model: 'HM 8', serial: 'A6', firmware_version: '2.0.0' }, {
      upload: { result: 'stall', stall_seconds: 4 },
    }),
    amp('hostile', 'Hostile', 51, { model: 'HM 8', serial: 'H1', firmware_version: '2.1.0' }, {
      web_script: HOSTILE_SCRIPT,
    }),
    amp('flaky', 'Flaky', 41, { model: 'HM 8', serial: 'A9', firmware_version: '2.1.0' }, { host_ttl: 3 }),
  ],
};

interface Card {
  texts: string[];
  active: boolean;
  selectable: boolean;
}
interface Group {
  label: string;
  cards: Card[];
}

function controlGroups(d: WebDriver): Promise<Group[]> {
  return d.executeScript(`
    const card = (c) => ({
      texts: [...c.querySelectorAll('.info .ellipsis')].map((e) => e.textContent.trim()),
      active: c.classList.contains('active'),
      selectable: !c.classList.contains('inert'),
    });
    return [...document.querySelectorAll('.groups .group')].map((g) => ({
      label: g.querySelector('.group-label').textContent.trim(),
      cards: [...g.querySelectorAll('.group-devices .root')].map(card),
    }));`) as Promise<Group[]>;
}

describe.runIf(insideNamespace())('devices in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;
  let base = '';

  const goto = async (route: string) => {
    await d.get(`${base}#${route}`);
  };
  const search = (text: string) => searchFor(d, text);

  beforeAll(async () => {
    await fleet.start(FLEET);
    await app.start({ level: 'debug' });
    d = app.driver;
    base = (await d.getCurrentUrl()).split('#')[0];
  });
  appSuiteHooks('devices', app, fleet);

  it('lists the vendor\'s devices in their groups; the other vendor\'s device is not shown', async () => {
    const groups = await waitFor('all devices on the control page', async () => {
      const g = await controlGroups(d);
      return g.length === 2 && g[0].cards.length === 8 && g[1].cards.length === 2 ? g : undefined;
    });
    expect(groups.map((g) => g.label)).toEqual(['amps (8)', 'devices (2)']);
    const names = groups.flatMap((g) => g.cards.map((c) => c.texts[0]));
    expect(names).not.toContain('Other Brand');
    expect(groups[1].cards.map((c) => c.texts[0]).sort()).toEqual(['Panel Dark', 'Panel White']);
    const left = groups[0].cards.find((c) => c.texts[0] === 'Stage Left')!;
    expect(left.texts).toEqual(['Stage Left', 'Dravon', '127.0.1.11', 'HMcX', '2.0.0']);
  });

  it('completes a first-generation amplifier from its WebSocket reply and names it by host', async () => {
    const groups = await controlGroups(d);
    const old = groups[0].cards.find((c) => c.texts[2] === '127.0.1.13')!;
    // firmware 1.6.1 is not above 1.6.2-rc: shown under its host name
    expect(old.texts).toEqual(['old-amp', 'Dravon', '127.0.1.13', 'G1', '1.6.1']);
    expect((await fleet.device('old-amp')).ws_queries).toBeGreaterThan(0);
  });

  it('searches, and frames the chosen amplifier\'s page; a panel cannot be chosen', async () => {
    await search('stage');
    expect((await searchResults(d)).sort()).toEqual(['Stage Left', 'Stage Right']);
    await search('');
    await waitFor('the groups again', async () => (await controlGroups(d)).length === 2);

    await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'bold') and text()='Stage Right']")).click();
    const frame = await d.findElement(By.css('.device-frame'));
    await waitFor('the device page in the frame', async () => (await frame.getAttribute('data-src')) === 'http://127.0.1.12/');
    await waitFor('the active card', async () =>
      (await controlGroups(d))[0].cards.find((c) => c.texts[0] === 'Stage Right')?.active,
    );
    await waitFor('the device page', async () =>
      (await fleet.device('amp-right')).reports?.some((r) => (r as { text?: string }).text?.includes('Stage Right')));

    // model 10003 is not selectable: the pointer passes through it, and even a
    // scripted click leaves the frame alone
    const white = (await controlGroups(d))[1].cards.find((c) => c.texts[0] === 'Panel White')!;
    expect(white.selectable).toBe(false);
    await d.executeScript(`[...document.querySelectorAll('.group-devices .root')]
      .find((c) => c.querySelector('.bold').textContent.trim() === 'Panel White').click();`);
    await new Promise((r) => setTimeout(r, 300));
    expect(await frame.getAttribute('data-src')).toBe('http://127.0.1.12/');
  });

  it('gives a framed device page no way to the host and no way to take the window', async () => {
    await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'bold') and text()='Hostile']")).click();
    const report = await waitFor('the hostile page\'s report', async () => (await fleet.device('hostile')).reports?.[0], 20_000);
    expect(report).toEqual({ handler: 'undefined', top: 'SecurityError', nav: 'SecurityError', answered: false });
    await new Promise((r) => setTimeout(r, 500));
    expect((await d.getCurrentUrl()).startsWith(base)).toBe(true);
    expect(app.logText()).not.toContain('FROM THE FRAME');
    // the app's own calls keep working
    await goto('/update');
    await waitFor('the update table', async () => rowOf(await updateRows(d), 'Hostile'));
  });

  it('updates one device with the shipped file, then keeps one row through its reboot', async () => {
    await goto('/update');
    await waitFor('the update table', async () => rowOf(await updateRows(d), 'Stage Left')?.button);
    await updateOne(d, 'Stage Left');
    const done = await waitFor('the new version with a tick', async () => {
      const r = rowOf(await updateRows(d), 'Stage Left');
      return r && r.upToDate && r.cells[4].startsWith('2.1.0') ? r : undefined;
    }, 60_000);
    expect(done.warning).toBe(false);
    const expected = createHash('sha256').update(readFileSync(AMP_FIRMWARE)).digest('hex');
    const uploads = (await fleet.device('amp-left')).uploads;
    expect(uploads.map((u) => u.sha256)).toEqual([expected]);
    // the device reboots (goodbye, announce with 2.1.0); it stays one row
    await waitFor('the reboot', async () => (await fleet.device('amp-left')).reboots >= 1, 30_000);
    await new Promise((r) => setTimeout(r, 3000));
    const rows = (await updateRows(d)).filter((r) => r.cells[1] === 'Stage Left');
    expect(rows.length).toBe(1);
  });

  it('shows each failure in plain words: the device\'s refusal and an unreachable device', async () => {
    for (const name of ['Refuser', 'Unplugged']) {
      await updateOne(d, name);
    }
    await waitFor('both warnings', async () => {
      const rows = await updateRows(d);
      return rowOf(rows, 'Refuser')?.warning && rowOf(rows, 'Unplugged')?.warning;
    }, 60_000);
    expect(await warningText(d, 'Refuser')).toBe('Device answered 500: bad image');
    expect(await warningText(d, 'Unplugged')).toBe('FAIL: Internal App Error');
  });

  it('"Update All" gives each device its own outcome, with the spinner while it runs', async () => {
    await updateAll(d);
    // the stalling device shows the spinner meanwhile
    await waitFor('the spinner', async () => rowOf(await updateRows(d), 'Slowpoke')?.spinner, 10_000, 50);
    // the first-generation amplifier restarts silently; its WebSocket answer says it runs 2.1.0
    const rows = await waitFor('every outcome', async () => {
      const r = await updateRows(d);
      const old = rowOf(r, 'old-amp');
      return old?.verified && rowOf(r, 'Slowpoke')?.warning && rowOf(r, 'Refuser')?.warning &&
        rowOf(r, 'Unplugged')?.warning ? r : undefined;
    }, 60_000);
    expect(rowOf(rows, 'old-amp')!.cells[4]).toMatch(/^2\.1\.0/);
    expect(rowOf(rows, 'Stage Left')!.upToDate).toBe(true);
    expect((await fleet.device('refuser')).uploads.length).toBe(2);
    expect((await fleet.device('old-amp')).uploads.length).toBe(1);
  });

  it('searches on the update page', async () => {
    await search('127.0.1.1');
    await waitFor('the search results', async () => {
      const names = (await updateRows(d)).map((r) => r.cells[1]).sort();
      return names.join() === ['Refuser', 'Slowpoke', 'Stage Left', 'Stage Right', 'Unplugged', 'old-amp'].sort().join();
    });
    await search('');
  });

  it('drops a device that says goodbye, and one that vanishes, from both pages', async () => {
    await fleet.post('/devices/amp-right/goodbye');
    await fleet.post('/devices/flaky/vanish');
    await waitFor('the goodbye on the update page', async () => !rowOf(await updateRows(d), 'Stage Right'), 20_000);
    await goto('/control');
    await waitFor('both gone from the control page', async () => {
      const names = (await controlGroups(d)).flatMap((g) => g.cards.map((c) => c.texts[0]));
      return names.length > 0 && !names.includes('Stage Right') && !names.includes('Flaky');
    }, 150_000, 500);
  });
});
