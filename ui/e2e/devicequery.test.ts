// First-generation amplifiers whose information reply is too large to hold,
// against the real app: one frame that never ends and one of 256 MiB. The
// host reads the reply under its 64 KiB limit, so each announcement is dropped
// with a reason that names the limit, and the app's processes (host, web and
// network) stay about as large as they were.
import { beforeAll, describe, expect, it } from 'vitest';
import type { WebDriver } from 'selenium-webdriver';
import { AppSession, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { appSuiteHooks, controlNames, processTreeMemory, registry } from './views';

// serial and firmware come only from the device's WebSocket reply
const firstGen = (id: string, name: string, ip: string, ws: object) =>
  fleetAmp(id, name, ip, { model: 'G1', model_id: '1000', device_class: 'amp_g1', vendor_id: '' }, {
    ws: { serial: `G1-${id}`, firmware: '2.0.0', ...ws },
  });

const appMemoryKiB = (driver: number) => processTreeMemory(driver).reduce((sum, m) => sum + m.rssKiB, 0);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.runIf(insideNamespace())('first-generation amplifiers with oversized replies', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;

  beforeAll(async () => {
    await fleet.start({ devices: [firstGen('answers', 'Answers', '127.0.7.1', { reply: 'full' })] });
    await app.start({ level: 'debug' });
    d = app.driver;
    const base = (await d.getCurrentUrl()).split('#')[0];
    await d.get(`${base}#/control`);
    await waitFor('the answering amp listed', async () => (await controlNames(d)).includes('Answers'), 60_000);
  });
  appSuiteHooks('devicequery', app, fleet);

  it('lists an amp that answers, with the values of its reply', async () => {
    const rec = (await registry(d)).filter((r) => r.service.startsWith('Answers.'));
    expect(rec.map((r) => [r.serial, r.firmwareVersion])).toEqual([['G1-answers', '2.0.0']]);
  });

  it.each([
    ['a frame that never ends', 'endless', 'Endless', '127.0.7.2', { reply: 'endless_frame' }],
    ['a 256 MiB frame', 'huge', 'Huge', '127.0.7.3', { reply: 'huge_frame' }],
  ])('drops an amp whose reply is %s, naming the limit, and the app stays small', async (_t, id, name, ip, ws) => {
    const before = appMemoryKiB(app.driverPid!);
    const logBefore = app.logText().length;
    await fleet.post('/devices', firstGen(id, name, ip, ws));
    // the line names the device and its addresses, then the reason
    const dropped = (line: string) =>
      line.includes(`Device announcement dropped: ${name}._velconnect._tcp.local. `) &&
      line.endsWith(`: reply from ws://${ip}:8080/ws is larger than 64 KiB`);
    await waitFor('the drop', () => app.logText().slice(logBefore).split('\n').some(dropped), 30_000, 200);
    expect(Number((await fleet.device(id)).ws_queries)).toBeGreaterThanOrEqual(1);
    // the highest over a few seconds: nothing may go on reading after the drop
    let most = appMemoryKiB(app.driverPid!);
    for (let i = 0; i < 6; i++) {
      await sleep(500);
      most = Math.max(most, appMemoryKiB(app.driverPid!));
    }
    const growthMiB = (most - before) / 1024;
    console.info(`${name}: the app's processes grew by ${growthMiB.toFixed(1)} MiB over the query`);
    expect(growthMiB).toBeLessThan(32);
    expect(await controlNames(d)).not.toContain(name);
    expect(await controlNames(d)).toContain('Answers');
  });
});
