// Devices and networks that misbehave, against the real app: a device that
// takes the firmware upload and goes silent, a first-generation device that
// never answers its information query, an announcement storm and a flapping
// device. Each test checks what the user sees and that nothing is lost.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { WebDriver } from 'selenium-webdriver';
import { AppSession, ROOT, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import {
  appSuiteHooks,
  cardsNamed,
  controlNames,
  type Memory,
  processTreeMemory,
  registry,
  rowOf,
  search,
  searchResults,
  setStoreField,
  updateAll,
  updateRows,
  warningText,
} from './views';

const AMP_FIRMWARE = join(ROOT, 'resources', 'firmware', 'DravonConnect-2.1.0.bin');
const STALL_SECONDS = 3;

const amp = (id: string, name: string, ip: string, txt: Record<string, string>, extra: object = {}) =>
  fleetAmp(id, name, ip, { model: 'HM 8', ...txt }, extra);

// an accepted image restarts the device on the new version, which the row waits for
const REBOOT = { reboot: { enabled: true, delay: 0.3, down: 1.0, new_firmware: '2.1.0' } };

const FLEET = {
  devices: [
    amp('good-a', 'Good A', '127.0.3.1', { serial: 'G-A', firmware_version: '2.0.0' }, REBOOT),
    amp('good-b', 'Good B', '127.0.3.2', { serial: 'G-B', firmware_version: '2.0.0' }, REBOOT),
    // takes the upload's connection, reads nothing and never answers
    amp('stuck', 'Stuck', '127.0.3.3', { serial: 'G-S', firmware_version: '2.0.0' }, {
      ...REBOOT, upload: { result: 'hold' },
    }),
    // slow but moving: its answer arrives a byte a second, longer than the stall limit in all
    amp('trickler', 'Trickler', '127.0.3.4', { serial: 'G-T', firmware_version: '2.0.0' }, {
      ...REBOOT, upload: { result: 'trickle', trickle_seconds: 1, ok_body: 'stored' },
    }),
  ],
};

// A first-generation amplifier: serial and firmware come only from its WebSocket.
const MUTE = amp('mute', 'Mute', '127.0.3.9', { model: 'G1', model_id: '1000', device_class: 'amp_g1', vendor_id: '' }, {
  ws: { reply: 'none', serial: 'G1-MUTE', firmware: '2.0.0' },
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.runIf(insideNamespace())('faults in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;
  let base = '';

  const goto = async (route: string) => {
    await d.get(`${base}#${route}`);
  };
  // What the registry must hold: one record per announced device, nothing else.
  const announced = async () =>
    (await fleet.devices())
      .filter((x) => x.announced)
      .map((x) => x.full_name.replace(/\.$/, ''))
      .sort();
  const services = async () => (await registry(d)).map((r) => r.service.replace(/\.$/, '')).sort();

  beforeAll(async () => {
    await fleet.start(FLEET);
    await app.start({ level: 'debug' });
    d = app.driver;
    base = (await d.getCurrentUrl()).split('#')[0];
    await waitFor('the fleet on the control page', async () => (await controlNames(d)).length === 4);
  });
  appSuiteHooks('faults', app, fleet);

  it('a device that takes the upload and goes silent fails its row after the stall limit; the others update', async () => {
    await setStoreField(d, 'uploadStallSeconds', STALL_SECONDS);
    await goto('/update');
    await waitFor('four update buttons', async () => (await updateRows(d)).filter((r) => r.button).length === 4);
    const started = Date.now();
    await updateAll(d);
    await waitFor('the stuck row running', async () => rowOf(await updateRows(d), 'Stuck')?.spinner, 10_000, 50);

    const rows = await waitFor('every outcome', async () => {
      const r = await updateRows(d);
      return ['Good A', 'Good B', 'Trickler'].every((n) => rowOf(r, n)?.upToDate) && rowOf(r, 'Stuck')?.warning
        ? r
        : undefined;
    }, 60_000);
    const seconds = (Date.now() - started) / 1000;
    expect(seconds).toBeGreaterThanOrEqual(STALL_SECONDS);
    for (const n of ['Good A', 'Good B', 'Trickler']) expect(rowOf(rows, n)!.cells[4]).toMatch(/^2\.1\.0/);
    expect(rowOf(rows, 'Stuck')!.cells[4]).toMatch(/^2\.0\.0/);
    expect(await warningText(d, 'Stuck')).toBe('FAIL: Internal App Error');
    expect(app.logText()).toContain(
      `upload error: the connection stalled: nothing was sent or received for ${STALL_SECONDS} seconds`,
    );

    // each device got the image exactly once; the silent one was reached and read nothing
    const image = createHash('sha256').update(readFileSync(AMP_FIRMWARE)).digest('hex');
    for (const id of ['good-a', 'good-b', 'trickler']) {
      expect((await fleet.device(id)).uploads.map((u) => u.sha256), id).toEqual([image]);
    }
    expect((await fleet.device('stuck')).uploads.map((u) => u.result)).toEqual(['hold']);
    // nothing lost: all four still listed, and the failed one can be tried again
    expect((await registry(d)).length).toBe(4);
    await fleet.post('/devices/stuck/config', { upload: { result: 'ok' } });
    await updateAll(d);
    await waitFor('the retried update', async () => rowOf(await updateRows(d), 'Stuck')?.upToDate, 30_000);
    expect((await fleet.device('stuck')).uploads.map((u) => u.result)).toEqual(['hold', 'ok']);
  });

  it('a first-generation device that never answers is dropped after the query limit, and listed once it answers', async () => {
    await goto('/control');
    const before = app.logText().length;
    const added = Date.now();
    await fleet.post('/devices', MUTE);
    await waitFor('the query', async () => Number((await fleet.device('mute')).ws_queries) >= 1, 10_000);
    // meanwhile the others stay listed and the page answers
    await search(d, 'good');
    await waitFor('a search while the query waits', async () => (await searchResults(d)).sort().join() === 'Good A,Good B');
    await search(d, '');
    const dropped = await waitFor('the drop', () => app.logText().slice(before).includes('Device announcement dropped: Mute'), 30_000, 200);
    expect(dropped).toBe(true);
    expect(Date.now() - added).toBeGreaterThanOrEqual(9_000);
    expect(await controlNames(d)).not.toContain('Mute');
    expect((await controlNames(d)).sort()).toEqual(['Good A', 'Good B', 'Stuck', 'Trickler']);

    // it answers now, and announces itself again
    await fleet.post('/devices/mute/config', { ws: { reply: 'full' } });
    // (a goodbye takes about a second to remove the service; an announcement
    // before that only refreshes the record the app has already seen)
    const mark = app.logText().length;
    await fleet.post('/devices/mute/goodbye');
    await waitFor('the goodbye', () => app.logText().slice(mark).includes('MDNS_SCAN_REMOVE: Mute.'), 10_000);
    await fleet.post('/devices/mute/announce');
    await waitFor('the device listed', async () => (await controlNames(d)).includes('Mute'), 30_000);
    const rec = (await registry(d)).filter((r) => r.service.startsWith('Mute.'));
    expect(rec.map((r) => [r.serial, r.firmwareVersion])).toEqual([['G1-MUTE', '2.0.0']]);
  });

  it('stays responsive under 2000 announcements a second for 10 s and ends with exactly the announced devices', async () => {
    const storm = (i: number, prefix = 'storm') =>
      amp(`${prefix}-${i}`, `${prefix === 'storm' ? 'Storm' : 'Late'} ${i}`, `127.0.${prefix === 'storm' ? 4 : 5}.${i}`,
        { serial: `${prefix.toUpperCase()}-${i}`, firmware_version: '2.1.0' }, { serve: false });
    await fleet.post('/devices', Array.from({ length: 40 }, (_, i) => storm(i + 1)));
    await waitFor('the storm devices listed', async () => (await registry(d)).length === 45, 60_000);

    // a search redraws (typing included): once before the storm, then during it
    const searches = [
      ['storm 3', ['Storm 3', 'Storm 30', 'Storm 31', 'Storm 32', 'Storm 33', 'Storm 34', 'Storm 35', 'Storm 36',
        'Storm 37', 'Storm 38', 'Storm 39']],
      ['good', ['Good A', 'Good B']],
    ] as const;
    const searchMs = async (when: string) => {
      const ms: number[] = [];
      for (const [text, expected] of searches) {
        const t = Date.now();
        await search(d, text);
        await waitFor(`search "${text}" ${when}`, async () =>
          (await searchResults(d)).sort().join() === [...expected].sort().join(), 10_000, 20);
        ms.push(Date.now() - t);
      }
      await search(d, '');
      return ms;
    };
    const calm = await searchMs('before the storm');
    const logMark = app.logText().length;
    await fleet.post('/storm', { per_second: 2000, seconds: 10 });
    await sleep(2_000);
    // during the storm: a search still redraws, goodbyes and new devices still arrive
    const latencies = await searchMs('during the storm');
    for (let i = 1; i <= 5; i++) await fleet.post(`/devices/storm-${i}/goodbye`);
    await fleet.post('/devices', Array.from({ length: 5 }, (_, i) => storm(i + 1, 'late')));

    const done = await waitFor('the storm to end', async () => {
      const r = await fetch(`${fleet.control}/storm`);
      const s = (await r.json()) as { done: boolean; sent: number; seconds: number };
      return s.done ? s : undefined;
    }, 60_000, 250);
    const events = app.logText().slice(logMark).split('\n').filter((l) => l.includes('MDNS_SCAN_')).length;
    console.log(`storm: ${done.sent} announcements in ${done.seconds} s, ${events} add/remove events; ` +
      `search redrawn after ${calm.join(', ')} ms before and ${latencies.join(', ')} ms during it`);
    expect(done.sent).toBe(20_000);

    const want = await announced();
    expect(want.length).toBe(45);
    await waitFor('the registry to settle on the announced devices', async () =>
      (await services()).join('\n') === want.join('\n'), 30_000, 250);
    // and it stays there (late goodbyes, cache refreshes)
    await sleep(3_000);
    const recs = await registry(d);
    expect(recs.map((r) => r.service.replace(/\.$/, '')).sort()).toEqual(want);
    expect(new Set(recs.map((r) => r.serial)).size).toBe(recs.length);
  });

  it('a device flapping every 100 ms for 60 s ends as it last was, with flat memory', async () => {
    await fleet.post('/devices', amp('flapper', 'Flapper', '127.0.3.20', { serial: 'FL-1', firmware_version: '2.1.0' },
      { serve: false }));
    await waitFor('the flapper listed', async () => (await cardsNamed(d, 'Flapper')) === 1, 30_000);
    await search(d, '');
    const driver = app.driverPid!;
    const sample = async (): Promise<Memory[]> => {
      // the smallest of three readings a second apart: a collection in between is no growth
      const runs: Memory[][] = [];
      for (let i = 0; i < 3; i++) {
        runs.push(processTreeMemory(driver));
        await sleep(1_000);
      }
      return runs[0].map((m) => ({
        ...m,
        pssKiB: Math.min(...runs.map((r) => r.find((x) => x.pid === m.pid)?.pssKiB ?? Infinity)),
        rssKiB: Math.min(...runs.map((r) => r.find((x) => x.pid === m.pid)?.rssKiB ?? Infinity)),
      }));
    };

    const logMark = app.logText().length;
    await fleet.post('/devices/flapper/flap', { times: 300, interval_ms: 100 });
    const started = Date.now();
    await sleep(12_000); // warm-up: caches, code paths and the log file have settled by now
    const warm = await sample();
    // the pages keep working while it flaps
    await search(d, 'good');
    await waitFor('a search while it flaps', async () => (await searchResults(d)).sort().join() === 'Good A,Good B', 10_000);
    await search(d, '');
    await waitFor('the flapping to end', async () => !(await fleet.device('flapper')).flapping, 90_000, 500);
    const flapSeconds = (Date.now() - started) / 1000;
    expect(flapSeconds).toBeGreaterThanOrEqual(59);
    await sleep(3_000);
    const end = await sample();

    // last state announced: listed exactly once
    await waitFor('the flapper listed once', async () =>
      (await registry(d)).filter((r) => r.serial === 'FL-1').length === 1 &&
      (await cardsNamed(d, 'Flapper')) === 1, 30_000, 250);
    await search(d, '');
    expect((await services()).join('\n')).toBe((await announced()).join('\n'));

    const kinds = (ms: Memory[]) => ({
      host: ms.filter((m) => m.name.startsWith('heliomark')),
      web: ms.filter((m) => m.name.startsWith('WebKitWebProces')),
    });
    const sum = (ms: Memory[], k: 'pssKiB' | 'rssKiB') => ms.reduce((a, m) => a + m[k], 0);
    const w = kinds(warm);
    const e = kinds(end);
    expect(w.host.length).toBe(1);
    expect(w.web.length).toBeGreaterThanOrEqual(1);
    const growth = {
      hostPss: sum(e.host, 'pssKiB') - sum(w.host, 'pssKiB'),
      hostRss: sum(e.host, 'rssKiB') - sum(w.host, 'rssKiB'),
      webPss: sum(e.web, 'pssKiB') - sum(w.web, 'pssKiB'),
      webRss: sum(e.web, 'rssKiB') - sum(w.web, 'rssKiB'),
    };
    const events = app.logText().slice(logMark).split('\n').filter((l) => /MDNS_SCAN_\w+: Flapper\./.test(l)).length;
    console.log(`flap: ${flapSeconds.toFixed(1)} s, ${events} add/remove events; warm ${JSON.stringify(warm)}; end ${JSON.stringify(end)}; ` +
      `growth KiB ${JSON.stringify(growth)}`);
    // Resident size, not PSS: PSS moves with whatever else on the machine maps
    // the same libraries (measured: -7 and -21 MiB between two readings).
    // About 240 goodbye/announce cycles follow the warm-up. They reach the mDNS
    // engine; the page sees few or none, as an announcement within a second of
    // the goodbye only refreshes the record. The tolerances sit
    // above the collector's and allocator's swing (measured: host +0.6 MiB,
    // web -9 MiB) and below what 240 leaked resolvers, records, subscriptions
    // or page updates of tens of KiB each would add.
    expect(growth.hostRss).toBeLessThan(HOST_TOLERANCE_KIB);
    expect(growth.webRss).toBeLessThan(WEB_TOLERANCE_KIB);

    // last state gone: a short flap that ends with a goodbye leaves no record
    await fleet.post('/devices/flapper/flap', { times: 10, interval_ms: 100, end: 'goodbye' });
    await waitFor('the flapping to end', async () => !(await fleet.device('flapper')).flapping, 30_000, 250);
    await waitFor('the flapper gone', async () => (await cardsNamed(d, 'Flapper')) === 0, 30_000, 250);
    await search(d, '');
    await sleep(3_000);
    expect((await registry(d)).filter((r) => r.serial === 'FL-1')).toEqual([]);
    expect((await services()).join('\n')).toBe((await announced()).join('\n'));
  });
});

const HOST_TOLERANCE_KIB = 8 * 1024;
const WEB_TOLERANCE_KIB = 16 * 1024;
