// The kept update history across a hard end of the app: an update job with a
// verified, a refused, a stalled and a not-back device; the app is killed; a
// new app on the same state folder shows the same outcomes and reasons, its
// report names the job, and the device that then comes back turns verified.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AppSession, BUNDLE_ID, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { parseCsv } from '../testing/csv';
import { appSuiteHooks, controlNames, rowOf, rowsReport, setStoreField, updateAll, updateRows, warningText, type Row } from './views';

const amp = (id: string, name: string, n: number, extra: object) =>
  fleetAmp(id, name, `127.0.7.${n}`, { model: 'HM 8', serial: `H${n}`, firmware_version: '2.0.0' }, extra);

const FLEET = {
  devices: [
    amp('h-new', 'Kept New', 1, { upload: { result: 'ok' }, reboot: { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' } }),
    amp('h-refused', 'Kept Refused', 2, { upload: { result: 'error', status: 500, body: 'bad image' } }),
    amp('h-never', 'Kept Never', 3, { upload: { result: 'ok' }, reboot: { enabled: true, delay: 0.3, down: 3600 } }),
    // takes the image and never answers
    amp('h-stalled', 'Kept Stalled', 4, { upload: { result: 'stall' } }),
  ],
};
const VERIFY_SECONDS = 8;
const STALL_SECONDS = 3;
const STALLED = `the connection stalled: nothing was sent or received for ${STALL_SECONDS} seconds`;

interface Kept {
  name: string;
  ip: string;
  serial: string;
  outcome: string;
  reason: string;
  cause: string;
  note: string;
  firmware_before: string;
  firmware_after: string;
  image: string;
  image_sha256: string;
  started: string;
  uploaded: string;
  finished: string;
  job: string;
}

/** A host command straight over the bridge's page channel, as the page's client sends it. */
async function hostCall<T>(d: WebDriver, cmd: string, args: object = {}): Promise<T> {
  const reply = (await d.executeAsyncScript(`
    const [cmd, args, done] = arguments;
    const id = 'history-test-' + Math.random().toString(36).slice(2);
    const on = (e) => {
      if (!e.detail.startsWith(id + '\\n')) return;
      document.removeEventListener('hm-bridge-reply', on);
      done(e.detail.slice(id.length + 1).split('\\n')[0]);
    };
    document.addEventListener('hm-bridge-reply', on);
    document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\\n' + JSON.stringify({ cmd, args }) }));`,
  cmd, args)) as string;
  const answer = JSON.parse(reply) as { ok: boolean; value?: T; error?: string };
  if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
  return answer.value as T;
}

async function lastJob(d: WebDriver): Promise<Kept[]> {
  const jobs = await hostCall<{ job: string }[]>(d, 'hm:history|jobs', { limit: 1 });
  return jobs.length ? hostCall<Kept[]>(d, 'hm:history|job', { job: jobs[0].job }) : [];
}

const stateDir = (home: string) => join(home, '.local', 'state', BUNDLE_ID);

describe.runIf(insideNamespace())('the update history across a killed app', () => {
  const fleet = new Fleet();
  const first = new AppSession();
  const second = new AppSession();
  const out = mkdtempSync(join(tmpdir(), 'hm-history-'));
  const reportPath = join(out, 'report.csv');
  // the killed app's state folder as it was left
  const kept = join(out, 'state');
  let before: Kept[] = [];
  let stalledRow: Row;

  beforeAll(async () => {
    await fleet.start(FLEET);
  });
  appSuiteHooks('history', second, fleet, {
    details: () => rowsReport(second.driver),
    cleanup: () => rmSync(out, { recursive: true, force: true }),
  });
  afterAll(async () => {
    // the killed app's driver may not answer its quit any more
    await Promise.race([first.stop(), new Promise((r) => setTimeout(r, 20_000))]);
  });

  it('keeps each outcome once with its reason, written as it happened', async () => {
    await first.start({ level: 'debug' });
    const d = first.driver;
    await waitFor('the fleet', async () => (await controlNames(d)).length === 4, 60_000);
    await d.executeScript(`location.hash = '#/update';`);
    await waitFor('four update buttons', async () => (await updateRows(d)).filter((r) => r.button).length === 4, 60_000);
    await setStoreField(d, 'verifyTimeoutSeconds', VERIFY_SECONDS);
    await setStoreField(d, 'uploadStallSeconds', STALL_SECONDS);
    await updateAll(d);
    const rows = await waitFor('every outcome', async () => {
      const r = await updateRows(d);
      return rowOf(r, 'Kept New')?.verified && rowOf(r, 'Kept Refused')?.warning && rowOf(r, 'Kept Never')?.warning &&
        rowOf(r, 'Kept Stalled')?.warning ? r : undefined;
    }, 60_000 + VERIFY_SECONDS * 1000);
    stalledRow = rowOf(rows, 'Kept Stalled')!;
    expect(stalledRow.cause).toContain(STALLED);

    before = await lastJob(d);
    expect(before.map((r) => [r.name, r.ip, r.serial, r.outcome, r.reason]).sort()).toEqual([
      ['Kept Never', '127.0.7.3', 'H3', 'not back', 'The device has not come back since the update'],
      ['Kept New', '127.0.7.1', 'H1', 'verified', ''],
      ['Kept Refused', '127.0.7.2', 'H2', 'refused', 'Device answered 500: bad image'],
      ['Kept Stalled', '127.0.7.4', 'H4', 'failed', 'FAIL: Internal App Error'],
    ]);
    expect(before.find((r) => r.name === 'Kept Stalled')!.cause).toContain(STALLED);
    for (const r of before) {
      expect(r.image).toBe('DravonConnect-2.1.0.bin');
      expect(r.image_sha256).toMatch(/^[0-9a-f]{64}$/);
      expect(r.started).toMatch(/[+-]\d\d:\d\d$/);
      expect(r.finished).toMatch(/[+-]\d\d:\d\d$/);
    }
    expect(new Set(before.map((r) => r.job)).size).toBe(1);
    expect(first.logText()).toMatch(/updateFirmware: Kept Never \(serial H3, 127\.0\.7\.3\): The device has not come back/);

    // a hard end: nothing is written on the way out
    const pid = first.appPid();
    expect(pid).toBeDefined();
    process.kill(pid!, 'SIGKILL');
    await waitFor('the app to end', () => !existsSync(`/proc/${pid}`), 20_000);
    mkdirSync(kept, { recursive: true });
    for (const f of readdirSync(stateDir(first.home))) {
      if (f.startsWith('update-history')) copyFileSync(join(stateDir(first.home), f), join(kept, f));
    }
    expect(readdirSync(kept)).toContain('update-history.sqlite');
  });

  it('shows the same outcomes and reasons after a new start on the same state folder', async () => {
    expect(before).toHaveLength(4);
    // the new app's home gets the killed one's state folder as it was left
    mkdirSync(stateDir(second.home), { recursive: true });
    for (const f of readdirSync(kept)) copyFileSync(join(kept, f), join(stateDir(second.home), f));
    await second.start({ level: 'debug', env: { HM_TEST_SAVE_AS: reportPath } });
    const d = second.driver;
    const keptNow = await lastJob(d);
    expect(keptNow.map((r) => r.name).sort()).toEqual(['Kept Never', 'Kept New', 'Kept Refused', 'Kept Stalled']);
    await d.executeScript(`location.hash = '#/update';`);
    const rows = await waitFor('the kept outcomes on the rows', async () => {
      const r = await updateRows(d);
      return rowOf(r, 'Kept New')?.verified && rowOf(r, 'Kept Refused')?.warning && rowOf(r, 'Kept Stalled')?.warning
        ? r : undefined;
    }, 60_000);
    expect(rowOf(rows, 'Kept New')!.cells[4]).toMatch(/^2\.1\.0/);
    expect(await warningText(d, 'Kept Refused')).toBe('Device answered 500: bad image');
    const stalled = rowOf(rows, 'Kept Stalled')!;
    expect([stalled.reason, stalled.cause]).toEqual([stalledRow.reason, stalledRow.cause]);

    // the history as kept: the same rows, none doubled
    const after = await lastJob(d);
    const key = (rs: Kept[]) => rs.map((r) => [r.name, r.outcome, r.reason, r.started, r.finished]).sort();
    expect(key(after)).toEqual(key(before));

    // the report of the job: its header, every device of the job, local times with their offset
    await d.findElement(By.xpath("//button[contains(@class,'save-report')]")).click();
    await waitFor('the saved report', () => existsSync(reportPath), 20_000);
    const csv = parseCsv(readFileSync(reportPath, 'utf8'));
    const head = Object.fromEntries(csv.slice(0, csv.findIndex((r) => r[0] === 'Name')).map((r) => [r[0], r.slice(1)]));
    expect(head['App version'][0]).not.toBe('');
    expect(head['Firmware file']).toEqual(['DravonConnect-2.1.0.bin', 'SHA-256', before[0].image_sha256]);
    const lines = csv.slice(csv.findIndex((r) => r[0] === 'Name') + 1);
    // listed devices in name order, the one not listed at the end
    expect(lines.map((r) => [r[0], r[6], r[7]])).toEqual([
      ['Kept New', 'verified', ''],
      ['Kept Refused', 'refused', 'Device answered 500: bad image'],
      ['Kept Stalled', 'failed', `FAIL: Internal App Error: ${before.find((r) => r.name === 'Kept Stalled')!.cause}`],
      ['Kept Never', 'not back', 'The device has not come back since the update'],
    ]);
    for (const r of lines) for (const t of r.slice(8)) expect(t).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);
  });

  it('turns the device given up as not back verified when it comes back on the version sent', async () => {
    const d = second.driver;
    // its restart ends now, on the new version
    expect((await fleet.device('h-never')).announced).toBe(false);
    const txt = FLEET.devices.find((x) => x.id === 'h-never')!.txt;
    await fleet.post('/devices/h-never/txt', { txt: { ...txt, firmware_version: '2.1.0' } });
    await fleet.post('/devices/h-never/announce');
    const row = await waitFor('the late device verified on its row', async () => {
      const r = rowOf(await updateRows(d), 'Kept Never');
      return r?.verified ? r : undefined;
    }, 60_000);
    expect(row.cells[4]).toMatch(/^2\.1\.0/);
    const kept = (await lastJob(d)).find((r) => r.name === 'Kept Never')!;
    expect([kept.outcome, kept.reason, kept.firmware_after, kept.note]).toEqual(
      ['verified', '', '2.1.0', 'Back on the new version after the verification time']);
    expect(Date.parse(kept.finished)).toBeGreaterThan(Date.parse(before.find((r) => r.name === 'Kept Never')!.finished));
    // still one record each
    expect((await lastJob(d)).map((r) => r.name).sort()).toEqual(['Kept Never', 'Kept New', 'Kept Refused', 'Kept Stalled']);
  });
});

const RESTARTING_FLEET = {
  devices: [1, 2, 3].map((n) =>
    fleetAmp(`h-slow${n}`, `Slow ${n}`, `127.0.8.${n}`, { model: 'HM 8', serial: `K${n}`, firmware_version: '2.0.0' }, {
      upload: { result: 'ok' },
      // long enough to kill the app while they restart
      reboot: { enabled: true, delay: 0.3, down: 8.0, new_firmware: '2.1.0' },
    }),
  ),
};

describe.runIf(insideNamespace())('an app killed during "Update All"', () => {
  const fleet = new Fleet();
  const first = new AppSession();
  const second = new AppSession();
  const kept = mkdtempSync(join(tmpdir(), 'hm-history-kill-'));

  beforeAll(async () => {
    await fleet.start(RESTARTING_FLEET);
  });
  appSuiteHooks('history-kill', second, fleet, { cleanup: () => rmSync(kept, { recursive: true, force: true }) });
  afterAll(async () => {
    await Promise.race([first.stop(), new Promise((r) => setTimeout(r, 20_000))]);
  });

  it('keeps every accepted upload once, and the next start settles them when the devices are back', async () => {
    await first.start({ level: 'debug' });
    let d = first.driver;
    await waitFor('the fleet', async () => (await controlNames(d)).length === 3, 60_000);
    await d.executeScript(`location.hash = '#/update';`);
    await waitFor('three update buttons', async () => (await updateRows(d)).filter((r) => r.button).length === 3, 60_000);
    await updateAll(d);
    await waitFor('every device restarting', async () => (await updateRows(d)).every((r) => r.restarting), 60_000, 50);
    const pid = first.appPid()!;
    process.kill(pid, 'SIGKILL');
    await waitFor('the app to end', () => !existsSync(`/proc/${pid}`), 20_000);
    for (const f of readdirSync(stateDir(first.home))) {
      if (f.startsWith('update-history')) copyFileSync(join(stateDir(first.home), f), join(kept, f));
    }

    mkdirSync(stateDir(second.home), { recursive: true });
    for (const f of readdirSync(kept)) copyFileSync(join(kept, f), join(stateDir(second.home), f));
    await second.start({ level: 'debug' });
    d = second.driver;
    const atStart = await lastJob(d);
    expect(atStart.map((r) => r.name).sort()).toEqual(['Slow 1', 'Slow 2', 'Slow 3']);
    for (const r of atStart) expect(r.uploaded, r.name).not.toBe('');
    // back on the version sent: each waiting update ends verified, still one record each
    const settled = await waitFor('the devices back', async () => {
      const rows = await lastJob(d);
      return rows.every((r) => r.outcome === 'verified') ? rows : undefined;
    }, 60_000);
    expect(settled).toHaveLength(3);
    expect(new Set(settled.map((r) => r.serial))).toEqual(new Set(['K1', 'K2', 'K3']));
    for (const id of ['h-slow1', 'h-slow2', 'h-slow3']) expect((await fleet.device(id)).uploads.length, id).toBe(1);
  });
});
