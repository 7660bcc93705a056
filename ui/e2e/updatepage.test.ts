// Working on the update page as a technician does, in the real app against
// the fleet: "Update All" confirmed for a chosen set, failures read and
// retried, a stuck upload cancelled, by keyboard alone, and axe-core's rules.
import { beforeAll, describe, expect, it } from 'vitest';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { AppSession, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { AMP_TXT, fleetAmp } from '../testing/fleetDevices';
import {
  answerUpdateAll,
  appSuiteHooks,
  controlNames,
  openUpdateAll,
  reportArtifacts,
  type Row,
  rowOf,
  rowsReport,
  search,
  seriousViolations,
  updateRows,
} from './views';

const amp = (id: string, name: string, n: number, upload: object = { result: 'ok' }) =>
  fleetAmp(id, name, `127.0.5.${n}`, { model: 'HM 8', serial: `SN-${n}`, firmware_version: '2.0.0' }, {
    upload,
    reboot: { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' },
  });

const FLEET = {
  devices: [
    amp('hall-a', 'Hall A', 1),
    amp('hall-b', 'Hall B', 2),
    amp('hall-c', 'Hall C', 3),
    amp('hall-d', 'Hall D', 4),
    amp('lobby', 'Lobby', 5),
    // refuses, until told otherwise
    amp('refuser', 'Refuser', 6, { result: 'error' }),
    // closes the connection without an answer
    amp('dropper', 'Dropper', 7, { result: 'drop' }),
    // takes the connection and reads nothing
    amp('stuck', 'Stuck', 8, { result: 'hold', stall_seconds: 600 }),
  ],
};
const ALL = FLEET.devices.map((x) => x.id);

describe.runIf(insideNamespace())('acting on updates in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;

  const uploads = async (): Promise<Record<string, string[]>> =>
    Object.fromEntries((await fleet.devices()).map((x) => [x.id, x.uploads.map((u) => u.result)]));
  const row = async (name: string): Promise<Row | undefined> => rowOf(await updateRows(d), name);
  const focused = (): Promise<string> =>
    d.executeScript(`const e = document.activeElement;
      if (!e || e === document.body) return 'body';
      return e.tagName.toLowerCase() + '.' + [...e.classList].join('.');`) as Promise<string>;
  const press = (...keys: string[]) => d.actions().sendKeys(...keys).perform();
  const clickIn = async (name: string, cls: string) =>
    d.findElement(By.xpath(`//tr[td[normalize-space()='${name}']]//button[contains(@class,'${cls}')]`)).click();

  beforeAll(async () => {
    await fleet.start(FLEET);
    await app.start({ level: 'debug' });
    d = app.driver;
    try {
      await waitFor('the fleet on the control page', async () => (await controlNames(d)).length === ALL.length, 60_000);
      await d.executeScript(`location.hash = '#/update';`);
      await waitFor('every update button', async () =>
        (await updateRows(d)).filter((r) => r.button).length === ALL.length, 60_000);
    } catch (e) {
      await reportArtifacts('updatepage-start', app, fleet);
      throw e;
    }
  });
  appSuiteHooks('updatepage', app, fleet, { details: () => rowsReport(d) });

  it('shows the serials and sums up what needs an update', async () => {
    const rows = await updateRows(d);
    expect(rowOf(rows, 'Hall C')!.serial).toBe('SN-3');
    expect(await d.findElement(By.css('.summary')).getText()).toBe(`${ALL.length} of ${ALL.length} need an update`);
  });

  it('"Cancel" in the dialog starts nothing', async () => {
    const offered = await openUpdateAll(d);
    expect(offered.map((r) => [r.name, r.ticked]).sort()).toEqual(
      FLEET.devices.map((x) => [x.name, true]).sort());
    expect(offered.find((r) => r.name === 'Hall A')).toEqual(
      { name: 'Hall A', ip: '127.0.5.1', serial: 'SN-1', versions: '2.0.0 → 2.1.0', ticked: true });
    expect(await d.findElement(By.css('.update-all-dialog')).getText()).toContain(
      'The devices restart and their audio stops during the update');
    await answerUpdateAll(d, 'cancel');
    // long enough for an upload of a few hundred bytes to arrive
    await new Promise((r) => setTimeout(r, 2000));
    expect(Object.values(await uploads()).flat()).toEqual([]);
    expect((await updateRows(d)).filter((r) => r.button)).toHaveLength(ALL.length);
  });

  it('"Update All" with a search sends the image only to the ticked devices', async () => {
    await search(d, 'hall');
    await waitFor('the search', async () => (await updateRows(d)).length === 4);
    const offered = await openUpdateAll(d);
    // what the search shows first and ticked, then the others unticked
    expect(offered.slice(0, 4).map((r) => [r.name, r.ticked]).sort()).toEqual(
      [['Hall A', true], ['Hall B', true], ['Hall C', true], ['Hall D', true]]);
    expect(offered.slice(4).every((r) => !r.ticked)).toBe(true);
    expect(offered).toHaveLength(ALL.length);
    await answerUpdateAll(d, 'start', ['Hall B', 'Hall D']);
    expect(await d.findElement(By.css('.update-all-dialog')).isDisplayed().catch(() => false)).toBe(false);

    await waitFor('both verified', async () => (await row('Hall A'))?.verified && (await row('Hall C'))?.verified,
      60_000);
    const sent = await uploads();
    expect(Object.entries(sent).filter(([, u]) => u.length > 0).map(([id]) => id).sort()).toEqual(['hall-a', 'hall-c']);
    expect(sent['hall-a']).toEqual(['ok']);
    await search(d, '');
  });

  it('a failed row says why, with the host\'s words beneath, and "Retry" sends to that device alone', async () => {
    await search(d, 'refuser');
    await waitFor('the refuser', async () => (await row('Refuser'))?.button);
    await clickIn('Refuser', 'update-btn');
    await search(d, 'dropper');
    await waitFor('the dropper', async () => (await row('Dropper'))?.button);
    await clickIn('Dropper', 'update-btn');
    await search(d, '');
    const rows = await waitFor('both failed', async () => {
      const r = await updateRows(d);
      return rowOf(r, 'Refuser')?.warning && rowOf(r, 'Dropper')?.warning ? r : undefined;
    }, 30_000);
    expect(rowOf(rows, 'Refuser')).toMatchObject({ reason: 'bad image', cause: '', retry: true });
    // the generic upload failure, and beneath it what went wrong on the wire
    expect(rowOf(rows, 'Dropper')).toMatchObject({ reason: 'FAIL: Internal App Error', retry: true });
    expect(rowOf(rows, 'Dropper')!.cause).toContain('Empty reply from server');
    expect(await d.findElement(By.css('.summary')).getText()).toMatch(/ · 2 failed$/);
    expect(await d.findElement(By.css('.outcomes')).getAttribute('textContent')).toContain(
      'Refuser: update failed: bad image');

    // the failure outlives a page change
    await d.executeScript(`location.hash = '#/control';`);
    await waitFor('the control page', async () => (await controlNames(d)).length === ALL.length);
    await d.executeScript(`location.hash = '#/update';`);
    await waitFor('the failure still shown', async () => (await row('Refuser'))?.reason === 'bad image');

    const before = await uploads();
    await fleet.post('/devices/refuser/config', { upload: { result: 'ok' } });
    await search(d, 'refuser');
    await waitFor('the retry button', async () => (await row('Refuser'))?.retry);
    await clickIn('Refuser', 'retry-btn');
    await waitFor('the retried device verified', async () => (await row('Refuser'))?.verified, 60_000);
    const after = await uploads();
    expect(after['refuser']).toEqual(['error', 'ok']);
    for (const id of ALL.filter((x) => x !== 'refuser')) expect(after[id], id).toEqual(before[id]);
    await search(d, '');
  });

  it('a stuck upload is cancelled from its row and ends "Cancelled"', async () => {
    await search(d, 'stuck');
    await waitFor('the stuck row', async () => (await row('Stuck'))?.button);
    await clickIn('Stuck', 'update-btn');
    await waitFor('the cancel button', async () => (await row('Stuck'))?.cancel, 20_000);
    await clickIn('Stuck', 'cancel-btn');
    const ended = await waitFor('the cancelled row', async () => {
      const r = await row('Stuck');
      return r?.warning ? r : undefined;
    }, 20_000);
    expect(ended).toMatchObject({ reason: 'Cancelled', cause: '', retry: true, cancel: false });
    expect(app.logText()).toContain('updateFirmware: Stuck (serial SN-8, 127.0.5.8): cancelling');
    await search(d, '');
  });

  it('by keyboard alone: updates one device and reads its failure; focus stays in the row', async () => {
    await fleet.post('/devices/hall-b/config', { upload: { result: 'error', body: 'wrong model' } });
    await d.executeScript('document.activeElement?.blur();');
    // typed into the search field, which then has the focus
    await search(d, 'hall b');
    await waitFor('one row', async () => (await updateRows(d)).length === 1);
    const stops: string[] = [];
    for (let i = 0; i < 15 && !stops.at(-1)?.includes('update-btn'); i++) {
      await press(Key.TAB);
      stops.push(await focused());
    }
    expect(stops.at(-1)).toContain('update-btn');
    // the toolbar, the sort headers, then the row
    expect(stops.some((s) => s.includes('update-all'))).toBe(true);
    expect(stops.findIndex((s) => s.includes('sort-header'))).toBeLessThan(stops.length - 1);
    await press(Key.ENTER);
    await waitFor('the refusal', async () => (await row('Hall B'))?.warning, 20_000);
    // focus went to the reason, not to the page body
    await waitFor('focus on the reason', async () => (await focused()).includes('failure-reason'), 5_000);
    const reason = (await d.executeScript(
      'return [document.activeElement.textContent.trim(), document.activeElement.getAttribute("aria-label")];',
    )) as string[];
    expect(reason).toEqual(['wrong model', 'Update failed: wrong model']);
    await press(Key.TAB);
    expect(await focused()).toContain('retry-btn');
    await search(d, '');
  });

  it('axe-core finds nothing serious on the update page nor in the dialog', async () => {
    await waitFor('the rows', async () => (await updateRows(d)).length === ALL.length);
    const page = await seriousViolations(d);
    expect(page, JSON.stringify(page, null, 1)).toEqual([]);
    await openUpdateAll(d);
    const dialog = await seriousViolations(d);
    await answerUpdateAll(d, 'cancel');
    expect(dialog, JSON.stringify(dialog, null, 1)).toEqual([]);
  });
});

describe.runIf(insideNamespace())('a long update table in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;
  const COUNT = 80;

  beforeAll(async () => {
    await fleet.start({
      generate: {
        count: COUNT, id: 'unit-{i}', name: 'Unit {i}', host: 'unit-{i}.local.', ipv4: '127.0.6.1', port: 8080,
        serve: false,
        txt: { ...AMP_TXT, model: 'HM 8', serial: 'U-{i}', firmware_version: '2.0.0' },
      },
    });
    await app.start();
    d = app.driver;
    await waitFor('the fleet', async () => (await controlNames(d)).length > 0, 60_000);
    await d.executeScript(`location.hash = '#/update';`);
    await waitFor('the summary', async () =>
      (await d.findElements(By.css('.summary'))).length > 0 &&
      (await d.findElement(By.css('.summary')).getText()) === `${COUNT} of ${COUNT} need an update`, 60_000);
  });
  appSuiteHooks('updatepage', app, fleet);

  it('keeps the search, summary, "Update All" and the header in view while the rows scroll', async () => {
    const layout = () => d.executeScript(`
      const top = (s) => Math.round(document.querySelector(s).getBoundingClientRect().top);
      const header = Math.round(document.querySelector('.q-header').getBoundingClientRect().bottom);
      const toolbar = document.querySelector('.toolbar').getBoundingClientRect();
      const th = Math.round(document.querySelector('.update-table thead th').getBoundingClientRect().bottom);
      // the rows that can be seen below the sticky parts
      const seen = [...document.querySelectorAll('.update-table tbody tr')].filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.bottom > th && r.top < innerHeight;
      }).map((tr) => tr.querySelectorAll('td')[1].textContent.trim());
      return { header, toolbarTop: Math.round(toolbar.top), toolbarBottom: Math.round(toolbar.bottom),
        thTop: top('.update-table thead th'), all: top('.update-all'), seen };`) as Promise<{
      header: number; toolbarTop: number; toolbarBottom: number; thTop: number; all: number; seen: string[] }>;
    const before = await layout();
    await d.executeScript('window.scrollTo(0, 2500);');
    const after = await waitFor('the rows at the new place', async () => {
      const l = await layout();
      return l.seen.length > 3 && !l.seen.includes('Unit 1') ? l : undefined;
    }, 10_000);
    expect(after.toolbarTop).toBe(after.header);
    expect(after.thTop).toBe(after.toolbarBottom);
    expect(after.all).toBeGreaterThanOrEqual(after.header);
    expect(before.seen).toContain('Unit 1');
    // the rows drawn fill the view below the header
    expect(after.seen.length).toBeGreaterThanOrEqual(before.seen.length - 2);
  });
});
