// What a technician hands to support, from the real app against the fleet:
// the device list and the diagnostics archive, asked for by the events the
// File and Help menus send.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { WebDriver } from 'selenium-webdriver';
import { describe, expect, it } from 'vitest';
import { AppSession, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { parseCsv } from '../testing/csv';
import { appSuiteHooks, controlNames } from './views';

const FLEET = {
  devices: [
    fleetAmp('s-amp', 'Stage, Left', '127.0.9.1', { model: 'HM 8', serial: '=S1', firmware_version: '2.0.0' }),
    // another vendor's device is listed too
    fleetAmp('s-other', 'Other Box', '127.0.9.2', { vendor_id: '23', software_id: '10023', model_id: '10001', vendor: 'Acme', serial: 'O2', firmware_version: '1.0.0' }),
  ],
};

/** Sends an event to every window as the host's menu does. */
async function menuEvent(d: WebDriver, event: string): Promise<void> {
  await d.executeScript(
    `document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: 'support-test\\n' + JSON.stringify({ cmd: 'hm:event|emit', args: { event: arguments[0], payload: null } }) }));`,
    event,
  );
}

describe.runIf(insideNamespace())('device list and diagnostics', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  const out = mkdtempSync(join(tmpdir(), 'hm-support-'));
  const saveAs = join(out, 'saved');
  appSuiteHooks('support', app, fleet, { cleanup: () => rmSync(out, { recursive: true, force: true }) });

  it('saves every device seen, then the diagnostics archive', async () => {
    await fleet.start(FLEET);
    await app.start({ env: { HM_TEST_SAVE_AS: saveAs } });
    const d = app.driver;
    // the control page lists this vendor's device; the store holds both
    await waitFor('the fleet', async () => (await controlNames(d)).length === 1, 60_000);
    await waitFor('both devices', async () => Number(await d.executeScript(
      `return document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app').devices.length`)) === 2, 60_000);

    await menuEvent(d, 'menu://export-device-list');
    await waitFor('the device list', () => existsSync(saveAs) && statSync(saveAs).size > 0, 20_000);
    const rows = parseCsv(readFileSync(saveAs, 'utf8'));
    expect(rows[0]).toEqual(['Name', 'Vendor', 'Model', 'Serial', 'Firmware', 'IP addresses', 'Host name']);
    expect(rows.slice(1)).toEqual([
      ['Other Box', 'Acme', '', 'O2', '1.0.0', '127.0.9.2', 's-other.local.'],
      ['Stage, Left', 'Dravon', 'HM 8', "'=S1", '2.0.0', '127.0.9.1', 's-amp.local.'],
    ]);
    rmSync(saveAs);

    await menuEvent(d, 'menu://save-diagnostics');
    await waitFor('the diagnostics archive', () => existsSync(saveAs), 20_000);
    const dir = join(out, 'x');
    execFileSync('mkdir', ['-p', dir]);
    execFileSync('tar', ['-xzf', saveAs, '-C', dir, '--strip-components=1']);
    const read = (name: string) => readFileSync(join(dir, name), 'utf8');
    expect(read('logs/Heliomark Control Center.log')).toContain('App Started');
    expect(read('update-history.csv')).toMatch(/^id,seq,job,/);
    expect(JSON.parse(read('app.json')).version).toMatch(/^\d+\.\d+\.\d+/);
    const devices = JSON.parse(read('devices.json')) as { host: string; properties: Record<string, string> }[];
    expect(devices.find((x) => x.host === 's-amp.local.')?.properties).toMatchObject({ serial: '=S1', model: 'HM 8' });
    const interfaces = JSON.parse(read('interfaces.json')) as { name: string }[];
    expect(interfaces.map((i) => i.name)).toContain('lo');
    expect(app.logText()).toContain(`Diagnostics saved: ${saveAs}`);
  });
});
