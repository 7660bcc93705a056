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
  updateOne,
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
    await updateOne(d, 'Refuser');
    await search(d, 'dropper');
    await waitFor('the dropper', async () => (await row('Dropper'))?.button);
    await updateOne(d, 'Dropper');
    await search(d, '');
    const rows = await waitFor('both failed', async () => {
      const r = await updateRows(d);
      return rowOf(r, 'Refuser')?.warning && rowOf(r, 'Dropper')?.warning ? r : undefined;
    }, 30_000);
    expect(rowOf(rows, 'Refuser')).toMatchObject({ reason: 'Device answered 500: bad image', cause: '', retry: true });
    // the generic upload failure, and beneath it what went wrong on the wire
    expect(rowOf(rows, 'Dropper')).toMatchObject({ reason: 'FAIL: Internal App Error', retry: true });
    expect(rowOf(rows, 'Dropper')!.cause).toContain('Empty reply from server');
    expect(await d.findElement(By.css('.summary')).getText()).toMatch(/ · 2 failed$/);
    expect(await d.findElement(By.css('.outcomes')).getAttribute('textContent')).toContain(
      'Refuser: update failed: Device answered 500: bad image');

    // the failure outlives a page change
    await d.executeScript(`location.hash = '#/control';`);
    await waitFor('the control page', async () => (await controlNames(d)).length === ALL.length);
    await d.executeScript(`location.hash = '#/update';`);
    await waitFor('the failure still shown', async () => (await row('Refuser'))?.reason === 'Device answered 500: bad image');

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
    await updateOne(d, 'Stuck');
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
    // the row asks, with the keyboard on its answer: Escape keeps it, Enter goes on
    await waitFor('the question', async () => (await focused()).includes('confirm-btn'), 5_000);
    expect((await d.findElement(By.css('.confirm-text')).getAttribute('textContent')).trim()).toBe(
      'The device restarts and its audio stops during the update');
    await press(Key.ESCAPE);
    await waitFor('the question gone', async () => (await focused()).includes('update-btn'), 5_000);
    expect((await uploads())['hall-b']).toEqual([]);
    await press(Key.ENTER);
    await waitFor('the question again', async () => (await focused()).includes('confirm-btn'), 5_000);
    await press(Key.ENTER);
    await waitFor('the refusal', async () => (await row('Hall B'))?.warning, 20_000);
    // focus went to the reason, not to the page body
    await waitFor('focus on the reason', async () => (await focused()).includes('failure-reason'), 5_000);
    const reason = (await d.executeScript(
      'return [document.activeElement.textContent.trim(), document.activeElement.getAttribute("aria-label")];',
    )) as string[];
    expect(reason).toEqual(['Device answered 500: wrong model', 'Update failed: Device answered 500: wrong model']);
    await press(Key.TAB);
    expect(await focused()).toContain('retry-btn');
    await search(d, '');
  });

  it('axe-core finds nothing serious on the update page, a row\'s question, the job bar nor in the dialog', async () => {
    await waitFor('the rows', async () => (await updateRows(d)).length === ALL.length);
    const page = await seriousViolations(d);
    expect(page, JSON.stringify(page, null, 1)).toEqual([]);
    await search(d, 'lobby');
    await waitFor('the lobby', async () => (await row('Lobby'))?.button);
    await clickIn('Lobby', 'update-btn');
    await waitFor('the question', async () => (await d.findElements(By.css('.confirm-btn'))).length === 1);
    const asking = await seriousViolations(d);
    expect(asking, JSON.stringify(asking, null, 1)).toEqual([]);
    await clickIn('Lobby', 'confirm-cancel');
    await search(d, '');
    await openUpdateAll(d);
    const dialog = await seriousViolations(d);
    await answerUpdateAll(d, 'cancel');
    expect(dialog, JSON.stringify(dialog, null, 1)).toEqual([]);
  });
});

describe.runIf(insideNamespace())('update jobs in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;
  const COUNT = 12;
  const ids = Array.from({ length: COUNT }, (_, i) => `job-${i + 1}`);
  const FLEET_JOBS = {
    devices: ids.map((id, i) =>
      fleetAmp(id, `Job ${String(i + 1).padStart(2, '0')}`, `127.0.9.${i + 1}`,
        { model: 'HM 8', serial: `J-${i + 1}`, firmware_version: '2.0.0' },
        { upload: { result: i === 0 ? 'error' : 'ok' },
          reboot: { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' } })),
  };
  const uploads = async (): Promise<Record<string, string[]>> =>
    Object.fromEntries((await fleet.devices()).map((x) => [x.id, x.uploads.map((u) => u.result)]));
  const inFlight = async () => {
    const r = (await (await fetch(`${fleet.control}/devices`)).json()) as
      { uploads_in_flight: number; uploads_in_flight_max: number };
    return { now: r.uploads_in_flight, max: r.uploads_in_flight_max };
  };
  const bar = async () => {
    const found = await d.findElements(By.css('.job-bar .job-counts, .job-bar .job-halted'));
    return found.length ? (await found[0].getAttribute('textContent')).trim() : '';
  };
  // Each row's name and top edge on the page, and where they were before any job.
  let tops: [string, number][] = [];
  const rowTops = () => d.executeScript(`return [...document.querySelectorAll('.update-table tbody tr:not(.rows-before)')]
    .map((tr) => [tr.querySelectorAll('td')[1].textContent.trim(), Math.round(tr.getBoundingClientRect().top + scrollY)]);`) as
    Promise<[string, number][]>;
  const elapsed = async () => {
    const [m, s] = (await d.findElement(By.css('.job-bar .job-elapsed')).getText()).split(':').map(Number);
    return m * 60 + s;
  };
  const limit = (n: number) => d.executeScript(`const s = document.querySelector('.update-all-dialog .limit-select');
    s.value = String(arguments[0]); s.dispatchEvent(new Event('change', { bubbles: true }));`, n);

  beforeAll(async () => {
    await fleet.start(FLEET_JOBS);
    await app.start({ level: 'debug' });
    d = app.driver;
    await waitFor('the fleet', async () => (await controlNames(d)).length === COUNT, 60_000);
    await d.executeScript(`location.hash = '#/update';`);
    await waitFor('every update button', async () => (await updateRows(d)).filter((r) => r.button).length === COUNT,
      60_000);
  });
  appSuiteHooks('updatepage-jobs', app, fleet, { details: () => rowsReport(d) });

  it('one device first: a refusing first device stops the job, nothing else is sent, and the bar says why', async () => {
    tops = await rowTops();
    expect(tops).toHaveLength(COUNT);
    await openUpdateAll(d);
    // more than five ticked: one device first by default
    expect(await d.findElement(By.css('.update-all-dialog .canary')).getAttribute('aria-checked')).toBe('true');
    expect(await d.findElement(By.css('.update-all-dialog .canary-note')).getText()).toContain('Job 01 is updated first');
    await answerUpdateAll(d, 'start');
    const text = await waitFor('the stop', async () => ((t) => (t.startsWith('Stopped') ? t : undefined))(await bar()),
      30_000);
    expect(text).toBe('Stopped: Job 01 was not updated (Device answered 500: bad image); nothing was sent to the others');
    // long enough for any other upload to arrive
    await new Promise((r) => setTimeout(r, 2000));
    const sent = await uploads();
    expect(sent['job-1']).toEqual(['error']);
    for (const id of ids.slice(1)) expect(sent[id], id).toEqual([]);
    // the bar took the room kept for it: no row moved
    expect(await rowTops()).toEqual(tops);
    const stopped = await seriousViolations(d);
    expect(stopped, JSON.stringify(stopped, null, 1)).toEqual([]);
    await d.findElement(By.css('.job-close')).click();
  });

  it('with a good first device the others follow, at most 5 at once; Cancel All stops, Retry Failed sends the rest', async () => {
    await fleet.post('/devices/job-1/config', { upload: { result: 'ok' } });
    // slow links: each upload takes seconds, so the uploads overlap
    for (const id of ids) await fleet.post(`/devices/${id}/config`, { upload: { read_rate: 40 } });
    await openUpdateAll(d);
    await limit(5);
    await answerUpdateAll(d, 'start');
    await waitFor('the first device verified', async () => rowOf(await updateRows(d), 'Job 01')?.verified, 60_000);
    await waitFor('five uploads in flight', async () => (await inFlight()).now === 5, 60_000);
    expect((await uploads())['job-1']).toEqual(['error', 'ok']);
    expect(await bar()).toMatch(/^Updating 12 devices: 1 done · 0 failed · 0 restarting · 5 sending · 6 waiting$/);
    expect(await rowTops()).toEqual(tops);
    // the time since the job started counts up while it runs
    const since = await elapsed();
    await waitFor('the elapsed time counting', async () => (await elapsed()) >= since + 2, 10_000);

    await d.findElement(By.css('.job-bar .cancel-all')).click();
    await waitFor('the job over', async () => (await bar()).startsWith('Updated'), 30_000);
    expect(await bar()).toBe('Updated 12 devices: 1 done · 5 failed · 0 restarting · 0 sending · 6 not sent');
    expect((await updateRows(d)).filter((r) => r.reason === 'Cancelled')).toHaveLength(5);

    // the fleet notices a cancelled upload only at its next read
    await waitFor('the cancelled uploads gone at the fleet', async () => (await inFlight()).now === 0, 30_000);
    expect((await inFlight()).max).toBe(5);
    for (const id of ids) await fleet.post(`/devices/${id}/config`, { upload: { read_rate: 400 } });
    await d.findElement(By.css('.job-bar .retry-failed')).click();
    await waitFor('all verified', async () => (await updateRows(d)).filter((r) => r.verified).length === COUNT, 120_000);
    expect(await bar()).toBe('Updated 11 devices: 11 done · 0 failed · 0 restarting · 0 sending');
    const sent = await uploads();
    for (const id of ids.slice(1)) expect(sent[id], id).toEqual(['ok']);
    // never more than five at once, also while retrying
    expect((await inFlight()).max).toBe(5);
    expect(app.logText()).toContain('Update job: cancel all');
  });

  it('axe-core finds nothing serious with the job bar shown', async () => {
    const found = await seriousViolations(d);
    expect(found, JSON.stringify(found, null, 1)).toEqual([]);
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
