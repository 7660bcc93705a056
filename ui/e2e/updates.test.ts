// What the update page says after an upload, against devices that restart
// the way real ones do: back on the new version, back on the old one, or not
// back at all; and the saved report of it.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { AppSession, ROOT, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { parseCsv } from '../testing/csv';
import { appSuiteHooks, controlNames, reportArtifacts, rowOf, rowsReport, setStoreField, statusTooltip, updateAll, updateRows, warningText } from './views';

const amp = (id: string, name: string, n: number, reboot: object) =>
  fleetAmp(id, name, `127.0.4.${n}`, { model: 'HM 8', serial: `U${n}`, firmware_version: '2.0.0' }, {
    upload: { result: 'ok' },
    reboot: { enabled: true, delay: 0.3, ...reboot },
  });

const FLEET = {
  devices: [
    amp('back-new', 'Back New', 1, { down: 1.0, new_firmware: '2.1.0' }),
    // restarts on the firmware it had: the image did not take
    // (down long enough for its goodbye to be seen: a restart shorter than that is no event at all)
    amp('back-old', 'Back Old', 2, { down: 4.0 }),
    // says goodbye and stays away
    amp('never', 'Never Back', 3, { down: 3600 }),
    // a name a spreadsheet would take apart or run
    amp('odd', '=Odd, "Amp"', 4, { down: 1.0, new_firmware: '2.1.0' }),
  ],
};
const VERIFY_SECONDS = 8;

// The saved report needs the host's save dialog; its automation build takes
// the answer from HM_TEST_SAVE_AS.
const hostSaves = (() => {
  try {
    execFileSync('grep', ['-rqF', 'HM_TEST_SAVE_AS', join(ROOT, 'src')]);
    return true;
  } catch {
    return false;
  }
})();

describe.runIf(insideNamespace())('update outcomes in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  const out = mkdtempSync(join(tmpdir(), 'hm-report-'));
  const reportPath = join(out, 'report.csv');
  let d: WebDriver;

  beforeAll(async () => {
    await fleet.start(FLEET);
    await app.start({ level: 'debug', env: { HM_TEST_SAVE_AS: reportPath } });
    d = app.driver;
    await waitFor('the fleet on the control page', async () => (await controlNames(d)).length === 4, 60_000);
    await d.executeScript(`location.hash = '#/update';`);
    try {
      await waitFor('four update buttons', async () => (await updateRows(d)).filter((r) => r.button).length === 4, 60_000);
    } catch (e) {
      await reportArtifacts('updates-start', app, fleet);
      throw e;
    }
  });
  appSuiteHooks('updates', app, fleet, { details: () => rowsReport(d), cleanup: () => rmSync(out, { recursive: true, force: true }) });

  it('shows "Restarting" after the upload, then each device\'s real outcome', async () => {
    await setStoreField(d, 'verifyTimeoutSeconds', VERIFY_SECONDS);
    await updateAll(d);

    // accepted at once, then restarting: the version shown is still the one the device reported
    const restarting = await waitFor('the row restarting', async () => {
      const r = await updateRows(d);
      return rowOf(r, 'Never Back')?.restarting ? r : undefined;
    }, 30_000, 50);
    expect(rowOf(restarting, 'Never Back')!.cells[5]).toMatch(/^Restarting \d+:\d\d$/);
    expect(rowOf(restarting, 'Never Back')!.button).toBe(false);

    const rows = await waitFor('every outcome', async () => {
      const r = await updateRows(d);
      return rowOf(r, 'Back New')?.verified && rowOf(r, 'Back Old')?.warning && rowOf(r, 'Never Back')?.warning
        ? r : undefined;
    }, 60_000 + VERIFY_SECONDS * 1000);

    const back = rowOf(rows, 'Back New')!;
    expect(back.cells[4]).toBe('2.1.0');
    expect(back.upToDate).toBe(true);
    expect(await statusTooltip(d, 'Back New', 'verified')).toBe('Verified: running 2.1.0');

    // back on the old version: failed, and offered again
    const old = rowOf(rows, 'Back Old')!;
    expect(old.cells[4]).toMatch(/^2\.0\.0/);
    expect(old.upToDate).toBe(false);
    expect(await warningText(d, 'Back Old')).toBe('The device still runs 2.0.0 after the update');

    const never = rowOf(rows, 'Never Back')!;
    expect(never.cells[4]).toMatch(/^2\.0\.0/);
    expect(await warningText(d, 'Never Back')).toBe('The device has not come back since the update');

    // each device got the image once; "Update All" offers the failed ones again
    for (const id of ['back-new', 'back-old', 'never']) expect((await fleet.device(id)).uploads.length, id).toBe(1);
    const all = await d.findElement(By.xpath("//button[contains(@class,'update-all')]"));
    expect(await all.isEnabled()).toBe(true);
    expect(app.logText()).toContain('updateFirmware: Back Old (serial U2, 127.0.4.2): The device still runs 2.0.0 after the update');
  });

  it.runIf(hostSaves)('saves the report as CSV that matches the rows', async () => {
    await d.findElement(By.xpath("//button[contains(@class,'save-report')]")).click();
    await waitFor('the saved report', () => existsSync(reportPath), 20_000);
    const rows = parseCsv(readFileSync(reportPath, 'utf8'));
    const byName = Object.fromEntries(rows.slice(rows.findIndex((r) => r[0] === 'Name') + 1).map((r) => [r[0], r]));
    expect(Object.keys(byName).sort()).toEqual(["'=Odd, \"Amp\"", 'Back New', 'Back Old', 'Never Back']);
    const pick = (n: string) => [byName[n][1], ...byName[n].slice(3, 7)];
    expect(pick('Back New')).toEqual(['127.0.4.1', 'U1', '2.0.0', '2.1.0', 'verified']);
    expect(pick('Back Old')).toEqual(['127.0.4.2', 'U2', '2.0.0', '2.0.0', 'still old version']);
    expect(pick('Never Back')).toEqual(['127.0.4.3', 'U3', '2.0.0', '', 'not back']);
    expect(byName['Back Old'][7]).toBe('The device still runs 2.0.0 after the update');
  });
});
