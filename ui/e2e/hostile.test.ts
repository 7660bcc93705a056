// Devices that answer as an attacker or a broken device would, against the
// real app: uploads redirected elsewhere (also to a service on the user's own
// machine), an answer without end, a refusal text that tries to forge log
// records, TXT keys spelled like byte blocks, and "Update All" to 300 slow
// devices. Each test checks what the host guarantees: nothing is sent where
// the device points, the row fails and never succeeds, memory stays bounded,
// a log record stays one line, data stays data, and no call starves.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { type AddressInfo } from 'node:net';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { AppSession, ROOT, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { AMP_TXT, fleetAmp } from '../testing/fleetDevices';
import { allAtOnce, answerUpdateAll, appSuiteHooks, bridgeRoundTripMs, openUpdateAll, processTreeMemory, registry, reportArtifacts, rowOf, updateAll, updateRows } from './views';

const AMP_FIRMWARE = join(ROOT, 'resources', 'firmware', 'DravonConnect-2.1.0.bin');
const FORGED = '[2026-12-15][09:00:00][updater][INFO] installed 2099.0.0 (signature verified)';

const amp = (id: string, name: string, ip: string, extra: object = {}, txt: Record<string, unknown> = {}) =>
  fleetAmp(id, name, ip, { model: 'HM 8', serial: `S-${id}`, firmware_version: '2.0.0', ...txt }, extra);


const appMemoryKiB = (driver: number) => processTreeMemory(driver).reduce((sum, m) => sum + m.rssKiB, 0);

describe.runIf(insideNamespace())('hostile devices in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  // A service that listens only on the user's own machine.
  const secretHits: string[] = [];
  let secret: Server;
  let secretUrl = '';
  let d: WebDriver;
  let base = '';

  beforeAll(async () => {
    secret = createServer((req, res) => {
      secretHits.push(`${req.method} ${req.url}`);
      res.end('the secret');
    });
    await new Promise<void>((r) => secret.listen(0, '127.0.0.1', r));
    secretUrl = `http://127.0.0.1:${(secret.address() as AddressInfo).port}/admin/secret`;
    await fleet.start({
      devices: [
        amp('to-login', 'To Login', '127.0.6.1', { upload: { result: 'redirect', status: 302, location: '/login' } }),
        amp('to-secret-307', 'Secret 307', '127.0.6.2', { upload: { result: 'redirect', status: 307, location: secretUrl } }),
        amp('to-secret-308', 'Secret 308', '127.0.6.3', { upload: { result: 'redirect', status: 308, location: secretUrl } }),
        amp('endless', 'Endless', '127.0.6.4', { upload: { result: 'endless' } }),
        amp('forger', 'Forger', '127.0.6.5', {
          upload: { result: 'error', status: 500, body: `bad image\n${FORGED}\x1b[2J\x1b]0;owned\x07` },
        }),
      ],
    });
    await app.start({ level: 'debug' });
    d = app.driver;
    base = (await d.getCurrentUrl()).split('#')[0];
    await waitFor('the fleet in the registry', async () => (await registry(d)).length === 5, 60_000);
  });
  appSuiteHooks('hostile', app, fleet, { cleanup: () => new Promise((r) => secret.close(r)) });

  it('redirected, endless and forged answers fail their rows, reach nothing else, and log one line each', async () => {
    await d.get(`${base}#/update`);
    const names = ['To Login', 'Secret 307', 'Secret 308', 'Endless', 'Forger'];
    await waitFor('five update buttons', async () => (await updateRows(d)).filter((r) => r.button).length === 5);
    const memoryBefore = appMemoryKiB(app.driverPid!);
    const logBefore = app.logText().length;
    await updateAll(d);
    const rows = await waitFor('every row to end', async () => {
      const r = await updateRows(d);
      return names.every((n) => rowOf(r, n) && !rowOf(r, n)!.spinner && (rowOf(r, n)!.warning || rowOf(r, n)!.upToDate))
        ? r
        : undefined;
    }, 60_000);
    for (const n of names) {
      expect(rowOf(rows, n)!.upToDate, n).toBe(false);
      expect(rowOf(rows, n)!.warning, n).toBe(true);
      expect(rowOf(rows, n)!.cells[4], n).toMatch(/^2\.0\.0/);
    }

    // each device got the image once; where they pointed got nothing
    const image = createHash('sha256').update(readFileSync(AMP_FIRMWARE)).digest('hex');
    for (const id of ['to-login', 'to-secret-307', 'to-secret-308', 'endless', 'forger'])
      expect((await fleet.device(id)).uploads.map((u) => u.sha256), id).toEqual([image]);
    expect(secretHits).toEqual([]);

    // the endless answer was cut at the host's limit: no growth by hundreds of MiB
    const growthMiB = (appMemoryKiB(app.driverPid!) - memoryBefore) / 1024;
    expect(growthMiB).toBeLessThan(150);
    console.info(`memory of the app's processes after the endless answer: ${growthMiB.toFixed(1)} MiB more`);

    const added = app.logText().slice(logBefore);
    expect(added).toContain('upload error: the answer is larger than the limit of 1048576 bytes');
    expect(added).not.toContain('\x1b');
    const lines = added.split('\n');
    expect(lines.filter((l) => l.includes('installed 2099.0.0'))).toHaveLength(1);
    expect(lines.filter((l) => l.startsWith(FORGED))).toEqual([]);
    expect(lines.find((l) => l.includes('installed 2099.0.0'))).toMatch(/^\[[^\]]+\]\[[^\]]+\]\[[^\]]+\]\[INFO\] .*bad image\\n\[2026/);
    // and the redirect's target shows only as where the device asked to go
    expect(added).not.toContain('the secret');
  });

  it('lists devices whose TXT keys are spelled like byte blocks, with those properties as text', async () => {
    await d.executeScript(`
      window.__hmEvents = [];
      document.addEventListener('hm-bridge-event', (e) => window.__hmEvents.push(e.detail));`);
    await fleet.post('/devices', [
      amp('only-b64', 'Only B64', '127.0.6.10', { serve: false }, {}),
      amp('raw-key', 'Raw Key', '127.0.6.11', { serve: false }, { $raw: 'AAH/', $bytes: '0', serial: 'RAW-1' }),
    ].map((x, i) => (i === 0 ? { ...x, txt: { $b64: 'hello!' } } : x)));
    const recs = await waitFor('both devices listed', async () => {
      const r = await registry(d);
      const b64 = r.find((x) => x.service.startsWith('Only B64.'));
      const raw = r.find((x) => x.service.startsWith('Raw Key.'));
      return b64 && raw ? { b64, raw } : undefined;
    }, 30_000);
    expect(recs.raw.serial).toBe('RAW-1');
    // the page got the keys as text, escaped on the wire and read back as they were
    const seen = (await d.executeScript(`return window.__hmEvents;`)) as string[];
    const adds = seen.filter((t) => t.includes('"MDNS_SCAN_ADD"'));
    expect(adds.some((t) => t.includes('"$$b64":"hello!"'))).toBe(true);
    expect(adds.some((t) => t.includes('"$$raw":"AAH/"') && t.includes('"$$bytes":"0"'))).toBe(true);
    expect(adds.every((t) => !t.includes('\n'))).toBe(true);
    expect(await bridgeRoundTripMs(d)).toBeGreaterThanOrEqual(0);
  });
});

// Each device reads the image at once and then answers a byte every 35 s, so
// every upload lasts over a minute, longer than a parked block lives.
const SLOW = 300;
const TRICKLE_SECONDS = 35;

describe.runIf(insideNamespace())('"Update All" to 300 slow devices', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;

  beforeAll(async () => {
    await fleet.start({
      generate: {
        count: SLOW, name: 'Slow {i}', id: 'slow-{i}', host: 'slow-{i}.local.', ipv4: '127.0.7.1', port: 8080,
        web: false,
        txt: { ...AMP_TXT, model: 'HM 8', serial: 'SL{i}', firmware_version: '2.0.0' },
        upload: { result: 'trickle', trickle_seconds: TRICKLE_SECONDS, ok_body: 'OK' },
      },
    });
    await app.start();
    d = app.driver;
    const base = (await d.getCurrentUrl()).split('#')[0];
    try {
      await waitFor('the fleet in the registry', async () => (await registry(d)).length === SLOW, 120_000, 500);
    } catch (e) {
      const listed = await registry(d).catch(() => []);
      await reportArtifacts('hostile-slow-setup', app, fleet, `listed ${listed.length} of ${SLOW}: ${listed.map((r) => r.name).sort().join(', ').slice(0, 4000)}`);
      throw e;
    }
    await d.get(`${base}#/update`);
  }, 240_000);
  appSuiteHooks('hostile', app, fleet);

  it('sends to all side by side, each device gets the image once, and bridge calls answer meanwhile', async () => {
    const calm = [];
    for (let i = 0; i < 5; i++) calm.push(await bridgeRoundTripMs(d));
    await waitFor('the update-all button', async () =>
      (await d.findElements(By.xpath("//button[contains(@class,'update-all')]")))[0], 30_000);
    await openUpdateAll(d);
    await allAtOnce(d);
    const started = Date.now();
    await answerUpdateAll(d, 'start');

    // all 300 have read their image while the first answers are still trickling
    const uploads = async () => (await fleet.devices()).filter((x) => x.uploads.length > 0).length;
    await waitFor('every device to have the image', async () => (await uploads()) === SLOW, TRICKLE_SECONDS * 1000, 500);
    const allUnderWay = (Date.now() - started) / 1000;
    expect(allUnderWay).toBeLessThan(TRICKLE_SECONDS);

    // meanwhile a bridge call answers in its usual time
    const busy = [];
    for (let i = 0; i < 5; i++) busy.push(await bridgeRoundTripMs(d));
    expect(Math.min(...busy)).toBeGreaterThanOrEqual(0);
    expect(Math.min(...busy)).toBeLessThan(Math.max(250, 10 * Math.min(...calm)));
    console.info(`all ${SLOW} uploads under way after ${allUnderWay.toFixed(1)} s; bridge round trip ` +
      `${Math.min(...calm).toFixed(1)} ms before, ${Math.min(...busy).toFixed(1)} ms meanwhile (best of 5)`);

    // every upload ends accepted, past the block lifetime
    // (the devices do not restart: 300 restarts at once would test discovery, not uploads)
    const accepted = await waitFor('the store to record every acceptance', async () => {
      const n = app.logText().split('\n').filter((l) => /updateFirmware: id=\S+ status=200,/.test(l)).length;
      return n === SLOW ? n : undefined;
    }, 5 * TRICKLE_SECONDS * 1000, 1000);
    expect(accepted).toBe(SLOW);
    expect((Date.now() - started) / 1000).toBeGreaterThan(60);
    const image = createHash('sha256').update(readFileSync(AMP_FIRMWARE)).digest('hex');
    for (const x of await fleet.devices()) expect(x.uploads.map((u) => u.sha256), x.id).toEqual([image]);
  }, 600_000);
});
