import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { createServer as createHttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { createServer, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setHost } from '../bridge/host';
import type { HttpClient, HttpRequest, HttpResponse } from '../bridge/types';
import { useAppStore } from './app';
import { ALREADY_RUNNING, BACK_LATE, INTERRUPTED, NOT_BACK, UPLOAD_FAILED, UPLOAD_STALL_SECONDS } from './updates';
import { historyWritten } from './history';
import { BACK_WITHOUT_VERSION } from './verify';

type AppStoreT = ReturnType<typeof useAppStore>;
import type { MdnsEntry } from './device';
import { FirmwareHelper } from './firmware';
import { NodeHost, type NodeHttpRequest } from '../testing/nodeHost';
import { parseCsv } from '../testing/csv';
import { updateReport } from './report';
import { useDiscoveryStore } from './discovery';

// Every byte value, so any re-encoding of the body shows.
const IMAGE = Buffer.from(Array.from({ length: 1024 }, (_, i) => (i * 7 + 3) % 256));

interface Received {
  method?: string;
  url?: string;
  headers: IncomingMessage['headers'];
  body: Buffer;
}
const received: Received[] = [];
let respond: (req: Received, res: ServerResponse) => void;

let dir: string;
let fwPath: string;
let server: ReturnType<typeof createHttpServer>;
let port: number;
let deadPort: number;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'upd-'));
  mkdirSync(join(dir, 'resources', 'firmware'), { recursive: true });
  fwPath = join(dir, 'resources', 'firmware', 'DravonConnect-2.1.0.bin');
  writeFileSync(fwPath, IMAGE);
  server = createHttpServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const r = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) };
      received.push(r);
      respond(r, res);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  port = (server.address() as AddressInfo).port;
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  deadPort = (s.address() as AddressInfo).port;
  await new Promise((r) => s.close(r));
});
afterAll(async () => {
  await new Promise((r) => server.close(r));
  rmSync(dir, { recursive: true, force: true });
});

let fake: NodeHost;
beforeEach(async () => {
  fake = new NodeHost(dir);
  setHost(fake);
  setActivePinia(createPinia());
  received.length = 0;
  respond = (_req, res) => res.end('ok');
});

// No test's waits and polls run on into the next.
afterEach(() => useAppStore().dispose());

const flush = () => new Promise((r) => setTimeout(r, 0));

const until = async (what: string, cond: () => boolean, ms = 5000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

interface Announced {
  host: string;
  name?: string;
  port?: number;
  props?: Record<string, string | undefined>;
}

/** The announcement of a simulated device: serial = host, firmware 2.0.0 unless told otherwise. */
function mdnsEntry(d: Announced): MdnsEntry {
  const properties: Record<string, string> = {};
  for (const [k, v] of Object.entries({ software_id: '1', vendor_id: '1', serial: d.host, firmware_version: '2.0.0', ...d.props }))
    if (v !== undefined) properties[k] = v;
  return {
    name: `${d.name ?? d.host}._velconnect._tcp.local.`,
    host: `${d.host}.local.`,
    port: d.port ?? port,
    addresses: ['127.0.0.1'],
    properties,
  };
}

async function storeWith(...devices: Announced[]) {
  const store = useAppStore();
  store.firmwareHelper = await FirmwareHelper.create();
  for (const d of devices) await store.addMdnsEntry(mdnsEntry(d));
  await flush();
  fake.clearLogs();
  return store;
}

/** Puts `wrap` between the store and the host's HTTP client: it sees each request and sends it on with `send`. */
function wrapRequests(wrap: (req: NodeHttpRequest, send: HttpClient['request']) => Promise<HttpResponse>): void {
  const real = fake.createHttpClient.bind(fake);
  vi.spyOn(fake, 'createHttpClient').mockImplementation(async () => {
    const client = await real();
    return { ...client, request: (req: HttpRequest) => wrap(req, client.request) };
  });
}

/** The device's restart after an accepted image: goodbye, then announced with a version. */
async function restart(store: ReturnType<typeof useAppStore>, host: string, version: string) {
  store.removeId(`${host}._velconnect._tcp.local.`);
  await store.addMdnsEntry(mdnsEntry({ host, props: { firmware_version: version } }));
}

const RUNNING = { updating: true, complete: false, result: '' };
/** How log lines name the simulated device amp-1. */
const AMP1 = '[amp-1 (serial amp-1, 127.0.0.1)]';


describe('updateFirmware', () => {
  it('uploads the exact file, restarts the row and verifies the version the device comes back with', async () => {
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    const running = store.updateFirmware(d);
    expect(d.update).toMatchObject({ ...RUNNING, stage: 'sending', from: '2.0.0' });
    await running;
    expect(received).toHaveLength(1);
    expect(received[0]).toMatchObject({ method: 'POST', url: '/api/firmware' });
    expect(received[0].body.equals(IMAGE)).toBe(true);
    expect(received[0].headers['content-type']).toBeUndefined();
    // accepted is not flashed: the record keeps what the device last reported
    expect(d).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
    expect(d.update).toMatchObject({ ...RUNNING, stage: 'restarting', version: '2.1.0' });
    expect(d.update?.success).toBeUndefined();
    await flush();
    expect(fake.lines()).toEqual([
      `INFO updateFirmware: amp-1 ${AMP1}`,
      `INFO update firmware: amp-1 (serial amp-1) 127.0.0.1:${port} DravonConnect-2.1.0.bin (version 2.1.0, ${fwPath}) 1024`,
      `INFO updateFirmware: id=amp-1 status=200, response=ok ${AMP1}`,
    ]);

    await restart(store, 'amp-1', '2.1.0');
    const back = store.devices[0];
    expect(store.devices).toHaveLength(1);
    expect(back).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false, updateFirmwareVersion: '' });
    expect(back.update).toMatchObject({ updating: false, complete: true, result: '', success: true, verified: true });
    const t = back.update!.times!;
    expect(t.started <= t.answered! && t.answered! <= t.ended!).toBe(true);
    // a later announcement clears the ended update as before
    await store.addMdnsEntry(mdnsEntry({ host: 'amp-1', props: { firmware_version: '2.1.0' } }));
    expect(store.devices[0].update).toBeNull();
  });

  it('a device back on its old version has failed and is offered the update again', async () => {
    const store = await storeWith({ host: 'amp-1' });
    await store.updateFirmware(store.devices[0]);
    // an announcement from before the restart says nothing yet
    await store.addMdnsEntry(mdnsEntry({ host: 'amp-1' }));
    expect(store.devices[0].update).toMatchObject({ ...RUNNING, stage: 'restarting' });
    await restart(store, 'amp-1', '2.0.0');
    const d = store.devices[0];
    expect(d.update).toMatchObject({ updating: false, complete: true, success: false,
      result: 'The device still runs 2.0.0 after the update' });
    expect(d).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
    await store.updateAll();
    expect(received).toHaveLength(2);
  });

  it('a device not seen again in time ends with a warning and its last reported version', async () => {
    const store = await storeWith({ host: 'amp-1' });
    store.verifyTimeoutSeconds = 0.2;
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update?.stage).toBe('restarting');
    // its goodbye leaves the row, which is to say what became of the device
    store.removeId('amp-1._velconnect._tcp.local.');
    expect(store.devices).toEqual([d]);
    await until('the verification time', () => d.update?.complete === true);
    expect(store.devices).toEqual([d]);
    expect(d.update).toMatchObject({ updating: false, complete: true, success: false, notBack: true, result: NOT_BACK });
    expect(d.firmwareVersion).toBe('2.0.0');
    await flush();
    expect(fake.lines().at(-1)).toBe(`ERROR updateFirmware: amp-1 (serial amp-1, 127.0.0.1): ${NOT_BACK}`);
  });

  it('asks a restarting first-generation amplifier for its version', async () => {
    const store = await storeWith({ host: 'g1', props: { device_class: 'amp_g1', firmware_version: '1.0.0' } });
    store.verifyPollSeconds = 0.05;
    const replies: (() => Promise<string>)[] = [
      async () => '.DEVICE.FIRMWARE "1.0.0"', // still the old firmware, before the restart
      async () => { throw new Error('refused'); }, // restarting
      async () => '.DEVICE.SERIAL "g1" .DEVICE.FIRMWARE "2.1.0"',
    ];
    const asked = vi.spyOn(store, 'websocketQuery').mockImplementation(() => (replies.shift() ?? replies[0])());
    const d = store.devices[0];
    await store.updateFirmware(d);
    await until('the verified version', () => d.update?.complete === true);
    expect(asked.mock.calls.length).toBeGreaterThanOrEqual(3);
    expect(asked.mock.calls[0]).toEqual(['127.0.0.1', port, 'GET *.DEVICE.*\n']);
    expect(d.update).toMatchObject({ success: true, verified: true });
    expect(d).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false });
  });

  it('asks a restarting device added by address at that address until it is back', async () => {
    const store = await storeWith({ host: 'far' });
    store.verifyPollSeconds = 0.05;
    // An answer from before the restart must not count as its return.
    store.restartGraceSeconds = 0;
    // Each query, as the host answers it: the device's announcement with its version, or silence.
    const answers: (string | null)[] = ['2.0.0', '2.0.0', null, '2.1.0'];
    const asked: unknown[] = [];
    fake.onInvoke = async (command, args) => {
      if (command !== 'mdns_query_address') throw `unexpected ${command}`;
      asked.push(args?.address);
      const version = answers.length > 1 ? answers.shift() : answers[0];
      if (version === null) throw 'No device at 10.9.0.7 answered';
      await store.addMdnsEntry(mdnsEntry({ host: 'far', props: { firmware_version: version } }));
      return { address: '10.9.0.7', kind: 'address', names: ['far._velconnect._tcp.local.'] };
    };
    expect(await useDiscoveryStore().addAddress('10.9.0.7')).toBe(true);
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update?.stage).toBe('restarting');
    await until('the verified version', () => d.update?.complete === true);
    expect(d.update).toMatchObject({ success: true, verified: true });
    expect(d).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false });
    expect(asked.length).toBeGreaterThanOrEqual(4);
    expect(new Set(asked)).toEqual(new Set(['10.9.0.7']));
    // Verified: asked no more.
    const n = asked.length;
    await new Promise((r) => setTimeout(r, 200));
    expect(asked).toHaveLength(n);
  });

  it.each([
    [500, 'bad image', {}, 'Device answered 500: bad image'],
    [404, '', {}, 'Device refused the firmware (HTTP status 404) without a readable reason'],
    [302, 'moved', { location: 'http://10.0.0.66/api/firmware' },
      'Device answered 302 and asked to go to http://10.0.0.66/api/firmware; the firmware was not sent there'],
    [307, '', { location: '/login' }, 'Device answered 307 and asked to go to /login; the firmware was not sent there'],
  ])('a refusal %i %j keeps the offer and is selected again', async (status, body, headers, result) => {
    respond = (_req, res) => {
      res.writeHead(status, headers);
      res.end(body);
    };
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update).toMatchObject({ updating: false, complete: true, result, success: false });
    expect(d).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
    await flush();
    // one line for the answer, and one more only where the reason is not the answer's text
    const plain = result === `Device answered ${status}: ${body}`;
    expect(fake.lines().slice(plain ? -1 : -2)).toEqual([
      `INFO updateFirmware: id=amp-1 status=${status}, response=${body} ${AMP1}`,
      ...(plain ? [] : [`WARN updateFirmware: id=amp-1 refused: ${result} ${AMP1}`]),
    ]);
    respond = (_req, res) => res.end();
    await store.updateAll();
    expect(received).toHaveLength(2);
    expect(d.update?.stage).toBe('restarting');
  });

  it('an unreachable device fails with the upload error', async () => {
    const store = await storeWith({ host: 'amp-1', port: deadPort });
    const d = store.devices[0];
    await expect(store.updateFirmware(d)).rejects.toThrow();
    expect(d.update).toMatchObject({ updating: false, complete: true, result: 'FAIL: Internal App Error', success: false });
    expect(d).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true });
    await flush();
    expect(fake.lines().at(-1)).toMatch(/^ERROR upload error: .*ECONNREFUSED/);
    // the host's own words stay with the row
    expect(d.update?.cause).toMatch(/ECONNREFUSED/);
  });

  it('a cancelled upload ends failed with "Cancelled"; the host hears how many uploads run', async () => {
    let answer: (() => void) | undefined;
    respond = (_req, res) => (answer = () => res.end('ok'));
    const store = await storeWith({ host: 'stuck' }, { host: 'fine' });
    const [stuck, fine] = store.devices;
    const first = store.updateFirmware(stuck);
    const second = store.updateFirmware(fine);
    expect(store.runningUpdates).toBe(2);
    await until('both images received', () => received.length === 2);
    expect(store.cancelUpdate(stuck)).toBe(true);
    await expect(first).rejects.toBe('Cancelled');
    expect(stuck.update).toMatchObject({ updating: false, complete: true, success: false, result: 'Cancelled',
      cancelled: true });
    expect(stuck.update?.cause).toBeUndefined();
    // the other upload goes on; once accepted its restart is no longer an upload in flight
    answer!();
    await second;
    expect(fine.update?.stage).toBe('restarting');
    expect(store.cancelUpdate(fine)).toBe(false);
    expect(fake.runningUpdates).toEqual([1, 2, 1, 0]);
    // ... and how many devices restart after their update, for the quit question
    expect(fake.restartingUpdates).toEqual([0, 0, 0, 1]);
    expect(store.outcomes.map((o) => o.text)).toEqual(['stuck: update failed: Cancelled']);
    // the failure stays through the device's announcements, until it is updated again
    await store.addMdnsEntry(mdnsEntry({ host: 'stuck' }));
    expect(stuck.update?.result).toBe('Cancelled');
    respond = (_req, res) => res.end('ok');
    await store.updateFirmware(stuck);
    expect(stuck.update?.stage).toBe('restarting');
  });

  it('with nothing to offer fails before the upload', async () => {
    const store = await storeWith({ host: 'amp-1', props: { firmware_version: '2.1.0' } });
    const d = store.devices[0];
    await expect(store.updateFirmware(d)).rejects.toThrow('No new firmware found');
    expect(d.update).toMatchObject({ updating: false, complete: true, result: '' });
    expect(d.update?.success).toBeUndefined();
    await flush();
    expect(fake.lines()).toEqual([`INFO updateFirmware: amp-1 ${AMP1}`, `ERROR No new firmware found ${AMP1}`]);
    expect(received).toEqual([]);
  });

  it('an unreadable file fails with the host error and no log line of its own', async () => {
    const store = await storeWith({ host: 'amp-1' });
    store.firmwareHelper = FirmwareHelper.createFromFiles([
      { path: join(dir, 'missing', 'DravonConnect-3.0.0.bin'), name: 'DravonConnect-3.0.0.bin' },
    ]);
    const d = store.devices[0];
    await expect(store.updateFirmware(d)).rejects.toMatch(/^path: .*DravonConnect-3\.0\.0\.bin: /);
    expect(d.update).toMatchObject({ updating: false, complete: true, result: '' });
    await flush();
    expect(fake.lines(3)).toEqual([`INFO updateFirmware: amp-1 ${AMP1}`]);
  });

  it('a device without a valid version gets the offered version', async () => {
    const store = await storeWith({ host: 'amp-1', props: { firmware_version: 'v1' } });
    const d = store.devices[0];
    expect(d).toMatchObject({ hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
    await store.updateFirmware(d);
    await restart(store, 'amp-1', '2.1.0');
    expect(store.devices[0]).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false, updateFirmwareVersion: '' });
    expect(store.devices[0].update?.verified).toBe(true);
  });

  it('reports the bytes sent, then the device at work, then the restart', async () => {
    const big = Buffer.alloc(4 * 1024 * 1024, 7);
    writeFileSync(fwPath, big);
    try {
      let release!: () => void;
      respond = (_req, res) => (release = () => res.end('ok'));
      const store = await storeWith({ host: 'amp-1' });
      const d = store.devices[0];
      const seen: string[] = [];
      wrapRequests((req, send) => {
        const report = req.onUploadProgress!;
        return send({ ...req, onUploadProgress: (sent: number, total: number) => {
          report(sent, total);
          seen.push(`${d.update?.stage} ${d.update?.sent}/${d.update?.total}`);
        } } as HttpRequest);
      });
      const running = store.updateFirmware(d);
      await until('the image to arrive', () => received.length === 1);
      const total = big.length;
      expect(seen[0]).toMatch(new RegExp(`^sending \\d+/${total}$`));
      expect(seen.at(-1)).toBe(`processing ${total}/${total}`);
      expect(d.update).toMatchObject({ ...RUNNING, stage: 'processing' });
      release();
      await running;
      expect(d.update).toMatchObject({ stage: 'restarting' });
      expect(d.update?.sent).toBeUndefined();
    } finally {
      writeFileSync(fwPath, IMAGE);
    }
  });

  it('shows progress at most four times a second without losing the latest', async () => {
    let release!: () => void;
    respond = (_req, res) => (release = () => res.end('ok'));
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    const total = IMAGE.length;
    let report!: (sent: number, total: number) => void;
    wrapRequests((req, send) => {
      report = req.onUploadProgress!;
      return send({ ...req, onUploadProgress: () => undefined } as HttpRequest);
    });
    const running = store.updateFirmware(d);
    await until('the upload to start', () => report !== undefined);
    report(1, total);
    expect(d.update?.sent).toBe(1);
    for (let sent = 2; sent < 50; sent++) report(sent, total);
    expect(d.update?.sent).toBe(1);
    await until('the next tick', () => d.update?.sent === 49);
    report(total, total);
    expect(d.update).toMatchObject({ stage: 'processing', sent: total });
    report(50, total);
    await new Promise((r) => setTimeout(r, 300));
    expect(d.update).toMatchObject({ stage: 'processing', sent: total });
    release();
    await running;
  });

  it('a second update of a device whose update runs is refused', async () => {
    let release!: () => void;
    respond = (_req, res) => (release = () => res.end('ok'));
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    const first = store.updateFirmware(d);
    await expect(store.updateFirmware(d)).rejects.toThrow(ALREADY_RUNNING);
    await until('the upload', () => received.length === 1);
    release();
    await first;
    await expect(store.updateFirmware(d)).rejects.toThrow(ALREADY_RUNNING);
    expect(received).toHaveLength(1);
    expect(d.update).toMatchObject({ stage: 'restarting' });
  });
});

describe('verification of the returning device', () => {
  interface Case {
    title: string;
    /** firmware_version announced before the update (undefined: none) */
    before?: string;
    /** what the restarted device announces (undefined: no version; null: nothing at all) */
    back?: string | null;
    /** its goodbye was seen */
    goodbye: boolean;
    expected: Record<string, unknown>;
  }
  const cases: Case[] = [
    { title: 'back on the sent version', before: '2.0.0', back: '2.1.0', goodbye: true,
      expected: { success: true, verified: true, result: '' } },
    { title: 'versions written with a "v": back on v2.1.0', before: 'v2.0.0', back: 'v2.1.0', goodbye: true,
      expected: { success: true, verified: true, result: '' } },
    { title: 'blanks and build metadata', before: '2.0.0', back: ' 2.1.0+b7 ', goodbye: true,
      expected: { success: true, verified: true } },
    { title: 'no version before nor after: its return is enough', back: undefined, goodbye: true,
      expected: { success: true, verified: true, note: BACK_WITHOUT_VERSION } },
    { title: 'no version before, another version after', back: '2.0.5', goodbye: true,
      expected: { success: false, stillOld: true, result: 'The device still runs 2.0.5 after the update' } },
    { title: 'back on the old version', before: 'v2.0.0', back: 'v2.0.0', goodbye: true,
      expected: { success: false, stillOld: true, result: 'The device still runs v2.0.0 after the update' } },
    { title: 'a restart too quick for its goodbye, announced on the old version', before: '2.0.0', back: '2.0.0',
      goodbye: false, expected: { success: false, stillOld: true, result: 'The device still runs 2.0.0 after the update' } },
    { title: 'a restart that shows nothing: judged by what it reports at the deadline', before: '2.0.0', back: null,
      goodbye: false, expected: { success: false, stillOld: true, result: 'The device still runs 2.0.0 after the update' } },
    { title: 'a device that says nothing after its goodbye is not back', before: '2.0.0', back: null, goodbye: true,
      expected: { success: false, notBack: true, result: NOT_BACK } },
  ];

  it.each(cases)('$title', async ({ before, back, goodbye, expected }) => {
    const store = await storeWith({ host: 'a', props: { firmware_version: before } });
    store.restartGraceSeconds = 0;
    store.verifyTimeoutSeconds = back === null ? 0.2 : 60;
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update?.stage).toBe('restarting');
    if (goodbye) store.removeId('a._velconnect._tcp.local.');
    if (back !== null) await store.addMdnsEntry(mdnsEntry({ host: 'a', props: { firmware_version: back } }));
    await until('the outcome', () => store.devices[0].update?.complete === true);
    expect(store.devices[0].update).toMatchObject({ updating: false, complete: true, ...expected });
    if (expected.note) expect(store.outcomes.at(-1)?.text).toBe(`a: updated; ${BACK_WITHOUT_VERSION.toLowerCase()}`);
    await historyWritten();
    const [row] = [...fake.history.rows.values()];
    expect(row.outcome).toBe(expected.verified ? 'verified' : expected.notBack ? 'not back' : 'still old version');
    expect(row.finished).not.toBe('');
  });

  it('an announcement right after the upload, within the restart grace, says nothing yet', async () => {
    const store = await storeWith({ host: 'a' });
    await store.updateFirmware(store.devices[0]);
    await store.addMdnsEntry(mdnsEntry({ host: 'a' }));
    expect(store.devices[0].update).toMatchObject({ ...RUNNING, stage: 'restarting' });
  });

  it.each([
    ['not back', (store: AppStoreT) => store.removeId('a._velconnect._tcp.local.'), { notBack: true }],
    ['still on the old version', (store: AppStoreT) => restart(store, 'a', '2.0.0'), { stillOld: true }],
  ])('a device given up as %s that comes back on the sent version is verified after all', async (_, end, ended) => {
    const store = await storeWith({ host: 'a' });
    store.verifyTimeoutSeconds = 0.2;
    const d = store.devices[0];
    await store.updateFirmware(d);
    await end(store);
    await until('the first outcome', () => store.devices[0].update?.complete === true);
    expect(store.devices[0].update).toMatchObject({ success: false, ...ended });
    await store.addMdnsEntry(mdnsEntry({ host: 'a', props: { firmware_version: '2.1.0' } }));
    const row = store.devices[0];
    expect(row).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false });
    expect(row.update).toMatchObject({ complete: true, success: true, verified: true, notBack: false, stillOld: false,
      result: '', note: BACK_LATE });
    expect(store.outcomes.at(-1)?.text).toBe('a: updated, running 2.1.0');
    await historyWritten();
    expect([...fake.history.rows.values()].map((r) => [r.outcome, r.firmware_after, r.reason]))
      .toEqual([['verified', '2.1.0', '']]);
  });
});

describe('the kept history', () => {
  it('keeps every outcome once, and a new run shows the last job and settles what was waiting', async () => {
    respond = (req, res) => {
      if (req.body.length > 0 && received.length === 2) {
        res.statusCode = 500;
        res.end('bad image');
      } else res.end('ok');
    };
    const store = await storeWith({ host: 'ok' }, { host: 'refuser' }, { host: 'gone' }, { host: 'late' });
    store.verifyTimeoutSeconds = 60;
    await store.updateAll();
    await restart(store, 'ok', '2.1.0');
    expect(store.devices.find((d) => d.host === 'ok.local.')?.update?.verified).toBe(true);
    await historyWritten();
    const history = fake.history;
    const rows = () => [...history.rows.values()];
    expect(history.writes).toBeGreaterThan(4);
    expect(rows().map((r) => [r.name, r.outcome, r.reason])).toEqual([
      ['ok', 'verified', ''],
      ['refuser', 'refused', 'Device answered 500: bad image'],
      ['gone', 'in progress', ''],
      ['late', 'in progress', ''],
    ]);
    expect(new Set(rows().map((r) => r.job)).size).toBe(1);
    expect(rows()[1]).toMatchObject({ image: 'DravonConnect-2.1.0.bin', firmware_before: '2.0.0', job_kind: 'all' });
    expect(rows()[2].uploaded).toMatch(/[+-]\d\d:\d\d$/);
    // one more row, cut off in its upload when the app ended
    history.answer('record', { record: { ...rows()[3], id: 'cut', name: 'cut', host: 'cut.local.', serial: 'cut',
      outcome: 'in progress', uploaded: '', seq: 5 } });

    // the app ends; a new one starts on the same history
    for (const s of store.devices) if (s.update?.updating) store.removeId(s.service);
    setActivePinia(createPinia());
    fake = new NodeHost(dir, history);
    setHost(fake);
    const again = useAppStore();
    again.firmwareHelper = await FirmwareHelper.create();
    again.verifyTimeoutSeconds = 0.3;
    again.restartGraceSeconds = 0;
    await again.restoreHistory();
    for (const h of ['ok', 'refuser', 'late']) {
      await again.addMdnsEntry(mdnsEntry({ host: h, props: { firmware_version: h === 'refuser' ? '2.0.0' : '2.1.0' } }));
    }
    const row = (h: string) => again.devices.find((d) => d.host === `${h}.local.`)!;
    expect(row('ok').update).toMatchObject({ complete: true, verified: true });
    expect(row('refuser').update).toMatchObject({ complete: true, success: false, refused: true, result: 'Device answered 500: bad image' });
    expect(row('late').update).toMatchObject({ complete: true, verified: true });
    await until('the device that is not back', () => rows().find((r) => r.name === 'gone')?.outcome === 'not back');
    await historyWritten();
    expect(rows().map((r) => [r.name, r.outcome, r.reason])).toEqual([
      ['ok', 'verified', ''],
      ['refuser', 'refused', 'Device answered 500: bad image'],
      ['gone', 'not back', NOT_BACK],
      ['late', 'verified', ''],
      ['cut', 'failed', INTERRUPTED],
    ]);
  });
});

describe('announcements and removals around an update', () => {
  type Step = ['announce', Announced] | ['remove', string] | ['update', string] | ['updateAll'] | ['answer'];
  interface Case {
    title: string;
    steps: Step[];
    /** The device first listens on a port where nothing answers. */
    startDead?: boolean;
    /** name, port (live or dead) and update stage (or outcome) of each record */
    registry: [string, string, string][];
    uploads: number;
  }
  const svc = (n: string) => `${n}._velconnect._tcp.local.`;
  const cases: Case[] = [
    {
      title: 'rename, goodbye of the old name after the new announcement',
      steps: [['announce', { host: 'a', name: 'New' }], ['remove', svc('a')]],
      registry: [['New', 'live', 'none']], uploads: 0,
    },
    {
      title: 'rename, goodbye of the old name before the new announcement',
      steps: [['remove', svc('a')], ['announce', { host: 'a', name: 'New' }]],
      registry: [['New', 'live', 'none']], uploads: 0,
    },
    {
      title: 'rename, both in one batch',
      steps: [['announce', { host: 'a', name: 'New' }], ['remove', svc('a')], ['announce', { host: 'a', name: 'New' }]],
      registry: [['New', 'live', 'none']], uploads: 0,
    },
    {
      title: 'flap during the upload: the new record shows the running update, nothing is sent twice',
      steps: [['update', 'a'], ['remove', svc('a')], ['announce', { host: 'a' }], ['updateAll'], ['update', 'a'],
        ['answer']],
      registry: [['a', 'live', 'restarting']], uploads: 1,
    },
    {
      title: 'flap during the upload of a device known by host only',
      steps: [['update', 'a'], ['remove', svc('a')], ['announce', { host: 'a', props: { serial: '' } }], ['updateAll'],
        ['answer']],
      registry: [['a', 'live', 'restarting']], uploads: 1,
    },
    {
      title: 'an up-to-date device announced without a version is not offered its own version',
      steps: [['announce', { host: 'a', props: { firmware_version: '2.1.0' } }],
        ['announce', { host: 'a', props: { firmware_version: undefined } }], ['updateAll']],
      registry: [['a', 'live', 'none']], uploads: 0,
    },
    {
      title: 'a service moved to another port is flashed on the new one',
      startDead: true,
      steps: [['announce', { host: 'a' }], ['update', 'a'], ['answer']],
      registry: [['a', 'live', 'restarting']], uploads: 1,
    },
  ];

  it.each(cases)('$title', async ({ steps, startDead, registry, uploads }) => {
    const held: (() => void)[] = [];
    respond = (_req, res) => held.push(() => res.end('ok'));
    const store = await storeWith({ host: 'a', port: startDead ? deadPort : port });
    const running: Promise<unknown>[] = [];
    for (const step of steps) {
      if (step[0] === 'announce') {
        const d = step[1];
        await store.addMdnsEntry(mdnsEntry(d));
      } else if (step[0] === 'remove') store.removeId(step[1]);
      else if (step[0] === 'update') {
        const d = store.devices.find((r) => r.host === `${step[1]}.local.`)!;
        running.push(store.updateFirmware(d).catch((e: unknown) => e));
        await flush();
      } else if (step[0] === 'updateAll') running.push(store.updateAll().catch((e: unknown) => e));
      else {
        await until('the upload', () => held.length > 0 || received.length > 0);
        held.forEach((r) => r());
      }
    }
    await Promise.all(running);
    const stageOf = (d: { update: unknown }) => {
      const u = d.update as { stage?: string; complete?: boolean; result?: string } | null;
      return u === null ? 'none' : (u.stage ?? (u.complete ? `ended ${u.result}` : 'running'));
    };
    expect(store.devices.map((d) => [d.name, d.port === port ? 'live' : 'dead', stageOf(d)]))
      .toEqual(registry);
    expect(received.length).toBe(uploads);
  });
});

describe('upload request and odd responses', () => {
  function capture(response: Partial<HttpResponse>) {
    const seen: HttpRequest[] = [];
    fake.createHttpClient = async () => ({
      id: 1,
      drop: async () => {},
      request: async (req) => {
        seen.push(req);
        return { url: req.url, status: 200, ok: true, headers: {}, rawHeaders: {}, data: '', ...response };
      },
    });
    return seen;
  }

  it('brackets an IPv6 address in the upload URL', async () => {
    const store = await storeWith({ host: 'amp-1' });
    const seen = capture({});
    const d = store.devices[0];
    d.ip = 'fd00::12';
    await store.updateFirmware(d);
    expect(seen.map((r) => [r.method, r.url, r.responseType])).toEqual([
      ['POST', `http://[fd00::12]:${port}/api/firmware`, 'text'],
    ]);
  });

  it('opens a device\'s own page in the desktop browser, IPv6 bracketed', async () => {
    const store = useAppStore();
    await store.openInBrowser({ ip: '192.0.2.7' });
    await store.openInBrowser({ ip: 'fe80::1' });
    expect(fake.opened).toEqual(['http://192.0.2.7/', 'http://[fe80::1]/']);
  });

  it('a refusal whose body is not text gives a plain reason', async () => {
    const store = await storeWith({ host: 'amp-1' });
    capture({ status: 502, ok: false, data: [0, 159, 255] as unknown as string });
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update).toMatchObject({
      updating: false, complete: true, success: false,
      result: 'Device refused the firmware (HTTP status 502) without a readable reason',
    });
  });
});

describe('updateAll', () => {
  it('starts all uploads, fails with the first failure and lets the others finish', async () => {
    let release!: () => void;
    respond = (_req, res) => (release = () => res.end('done'));
    const store = await storeWith({ host: 'good' }, { host: 'dead', port: deadPort });
    const [good, dead] = store.devices;
    await expect(store.updateAll()).rejects.toThrow();
    expect(dead.update).toMatchObject({ complete: true, success: false, result: 'FAIL: Internal App Error' });
    while (received.length === 0) await new Promise((r) => setTimeout(r, 5));
    expect(good.update).toMatchObject({ ...RUNNING, stage: 'processing' });
    release();
    await until('the answer', () => good.update?.stage === 'restarting');
    await restart(store, 'good', '2.1.0');
    expect(store.devices.find((r) => r.host === 'good.local.')?.update).toMatchObject({ success: true, verified: true });
  });

  it('selects eligible vendor devices that are not updating', async () => {
    const store = await storeWith(
      { host: 'mine' },
      { host: 'other', props: { vendor_id: '23', software_id: '1' } },
      { host: 'current', props: { firmware_version: '2.1.0' } },
      { host: 'busy' },
    );
    const [mine, other, current, busy] = store.devices;
    busy.update = { updating: true, complete: false, result: '' };
    await store.updateAll();
    expect(received).toHaveLength(1);
    expect(mine.update?.stage).toBe('restarting');
    expect(other.update).toBeNull();
    expect(current.update).toBeNull();
    expect(busy.update).toEqual({ updating: true, complete: false, result: '' });
    // a device of another vendor can still be updated on its own
    await store.updateFirmware(other);
    expect(other.update?.stage).toBe('restarting');
  });

  it('updates only the devices chosen, and of those only the eligible', async () => {
    const store = await storeWith({ host: 'a' }, { host: 'b' }, { host: 'c' },
      { host: 'current', props: { firmware_version: '2.1.0' } });
    const [a, b, c, current] = store.devices;
    expect(store.updateCandidates().map((d) => d.id)).toEqual(['a', 'b', 'c']);
    await store.updateAll([a, c, current]);
    expect(received).toHaveLength(2);
    expect([a, b, c, current].map((d) => d.update?.stage ?? null)).toEqual(['restarting', null, 'restarting', null]);
  });

  it('leaves reading the image to the host: the page names the file and never holds its bytes', async () => {
    const store = await storeWith({ host: 'a' }, { host: 'b' });
    const reads = vi.spyOn(fake, 'readFile');
    await store.updateAll();
    expect(reads).not.toHaveBeenCalled();
    expect(received).toHaveLength(2);
    expect(received.map((r) => r.body.equals(IMAGE))).toEqual([true, true]);
  });

  it('gives each upload its stall limit: a silent device fails its row, the others finish', async () => {
    // takes the connection and the image, never answers
    const sockets: Socket[] = [];
    const silent = createServer((c) => sockets.push(c));
    await new Promise<void>((r) => silent.listen(0, '127.0.0.1', r));
    const silentPort = (silent.address() as AddressInfo).port;
    try {
      const store = await storeWith({ host: 'good' }, { host: 'silent', port: silentPort });
      expect(store.uploadStallSeconds).toBe(UPLOAD_STALL_SECONDS);
      store.uploadStallSeconds = 1;
      // the host's client ends a request with this text once nothing moved for the limit
      const asked: HttpRequest[] = [];
      wrapRequests((req, send) => {
        asked.push(req);
        const stalled = new Promise<never>((_, reject) =>
          setTimeout(() => reject(`the connection stalled: nothing was sent or received for ${req.stallSeconds} second`),
            (req.stallSeconds ?? 0) * 1000),
        );
        return Promise.race([send(req), stalled]);
      });
      const [good, quiet] = store.devices;
      await expect(store.updateAll()).rejects.toMatch(/stalled/);
      expect(asked.map((r) => r.stallSeconds)).toEqual([1, 1]);
      expect(good.update?.stage).toBe('restarting');
      expect(quiet.update).toMatchObject({ updating: false, complete: true, result: UPLOAD_FAILED, success: false });
      expect(quiet).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true });
      await flush();
      expect(fake.lines()).toContainEqual(expect.stringMatching(
        /^ERROR upload error: the connection stalled: nothing was sent or received for 1 second \[silent \(serial silent, 127\.0\.0\.1\)\]$/));
    } finally {
      for (const c of sockets) c.destroy();
      await new Promise((r) => silent.close(r));
    }
  });

  it('ends at once when nothing is eligible', async () => {
    const store = await storeWith();
    await expect(store.updateAll()).resolves.toBeUndefined();
    expect(received).toEqual([]);
  });
});

describe('saveReport', () => {
  it('writes a header and one line per device in the screen\'s order, with full reasons and local times', async () => {
    respond = (req, res) => {
      if (req.body.length > 0 && received.length === 3) {
        res.statusCode = 500;
        res.end('bad "image", try\nagain');
      } else res.end('ok');
    };
    const store = await storeWith(
      { host: 'ok', name: 'Stage, "Left"\nfront' },
      { host: 'old' },
      { host: 'refuser' },
      { host: 'gone' },
      { host: 'dead', port: deadPort },
      { host: 'other', props: { vendor_id: '23' } },
      { host: 'idle', name: '=HYPERLINK("x")', props: { firmware_version: '2.1.0' } },
    );
    for (const h of ['ok', 'old', 'refuser', 'gone', 'dead']) {
      // only one device is to run out of time, however slow the machine
      store.verifyTimeoutSeconds = h === 'gone' ? 0.3 : 60;
      await store.updateFirmware(store.devices.find((d) => d.host === `${h}.local.`)!).catch(() => {});
    }
    store.removeId(`${'Stage, "Left"\nfront'}._velconnect._tcp.local.`);
    await store.addMdnsEntry(mdnsEntry({ host: 'ok', name: 'Stage, "Left"\nfront', props: { firmware_version: '2.1.0' } }));
    await restart(store, 'old', '2.0.0');
    store.removeId('gone._velconnect._tcp.local.');
    await until('the device that does not come back', () =>
      store.devices.find((d) => d.host === 'gone.local.')?.update?.complete === true);
    // a later announcement clears the row's ended update, not the report's
    await store.addMdnsEntry(mdnsEntry({ host: 'ok', name: 'Stage, "Left"\nfront', props: { firmware_version: '2.1.0' } }));

    const path = join(dir, 'report.csv');
    fake.saveAnswer = null;
    await expect(store.saveReport()).resolves.toBeNull();
    expect(existsSync(path)).toBe(false);
    expect(store.savedReport).toBeNull();

    fake.saveAnswer = path;
    await expect(store.saveReport()).resolves.toBe(path);
    expect(store.savedReport).toBe(path);
    expect(fake.saved.at(-1)?.suggestedName).toMatch(/^update-report-.*\.csv$/);
    const rows = parseCsv(readFileSync(path, 'utf8'));
    const local = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;
    const head = Object.fromEntries(rows.slice(0, rows.findIndex((r) => r[0] === 'Name')).map((r) => [r[0], r.slice(1)]));
    expect(head['App version']).toEqual(['2024.1.1-b8081084390']);
    expect(head.Computer).toEqual(['test-computer']);
    expect(head['Firmware file']).toEqual(['DravonConnect-2.1.0.bin', 'SHA-256',
      createHash('sha256').update(IMAGE).digest('hex')]);
    expect(head['Time zone'][0]).toMatch(/ \(UTC[+-]\d\d:\d\d\)$/);
    expect(head['Job started'][0]).toMatch(local);
    expect(head['Job finished'][0]).toMatch(local);

    const at = rows.findIndex((r) => r[0] === 'Name');
    expect(rows[at]).toEqual(['Name', 'IP', 'Model', 'Serial', 'Firmware before', 'Firmware after', 'Outcome', 'Reason',
      'Started', 'Uploaded', 'Finished']);
    const lines = rows.slice(at + 1);
    // name order, as the screen lists them; the other vendor's device is not in it
    expect(lines.map((r) => r[0])).toEqual(["'=HYPERLINK(\"x\")", 'dead', 'gone', 'old', 'refuser',
      'Stage, "Left"\nfront']);
    const byName = Object.fromEntries(lines.map((r) => [r[0], r]));
    const pick = (n: string) => byName[n].slice(3, 8);
    expect(pick('Stage, "Left"\nfront')).toEqual(['ok', '2.0.0', '2.1.0', 'verified', '']);
    expect(pick('old')).toEqual(['old', '2.0.0', '2.0.0', 'still old version',
      'The device still runs 2.0.0 after the update']);
    expect(pick('refuser')).toEqual(['refuser', '2.0.0', '2.0.0', 'refused', 'Device answered 500: bad "image", try\nagain']);
    expect(pick('gone')).toEqual(['gone', '2.0.0', '', 'not back', NOT_BACK]);
    // the app's own reason and the host's words beneath it
    expect(pick('dead').slice(0, 3)).toEqual(['dead', '2.0.0', '']);
    expect(pick('dead')[3]).toBe('failed');
    expect(pick('dead')[4]).toMatch(new RegExp(`^${UPLOAD_FAILED}: .*ECONNREFUSED`));
    expect(pick("'=HYPERLINK(\"x\")")).toEqual(['idle', '2.1.0', '2.1.0', 'not updated', '']);
    // every outcome has its times, in local time with the offset
    for (const n of ['Stage, "Left"\nfront', 'old', 'gone', 'refuser', 'dead']) {
      for (const t of byName[n].slice(8)) expect(t).toMatch(local);
    }
  });

  it.each([
    ['a;=1+1'],
    ['a\t=1+1'],
    ["=cmd|' /C calc'!A0"],
    ['+1', '-1', '@SUM(A1)', '\t=1', '\r=1'],
    ['say "hi", then =1', 'x;"=1', ';""=1', 'two\nlines\n=1+1', 'a,-2'],
    // separators in a row: the tab or CR after the first is marked, and so is what follows it
    ['a;\t=1', 'a,\r=1', 'a,;\t\r\n"\t-1', '\t\t@x'],
  ])('every cell is safe read with ",", ";" or tab, or split ignoring quotes: %j', (...cells) => {
    const text = updateReport(
      { appVersion: '=1', computer: 'a;@b', images: [], timeZone: '+x', jobStarted: '', jobFinished: '' },
      cells.map((c) => ({ name: c, ip: c, model: c, serial: c, before: '', after: '', outcome: 'failed', reason: c,
        started: '', uploaded: '', finished: '' })),
    );
    for (const delimiter of [',', ';', '\t']) {
      const read = execFileSync('/usr/bin/python3', ['-c', PY_READ, delimiter], { input: text, encoding: 'utf8' });
      const all = JSON.parse(read) as string[][];
      const bad = all.flat().filter((c) => /^[=+\-@\t\r]/.test(c));
      expect(bad, `with ${JSON.stringify(delimiter)}`).toEqual([]);
    }
    // a reader that splits on any separator and keeps the quotes
    const pieces = text.split(/[,;\t\r\n]/).map((p) => p.replace(/^"+/, ''));
    expect(pieces.filter((p) => /^[=+\-@]/.test(p))).toEqual([]);
    // with "," the names come back whole, apostrophes aside
    const lines = parseCsv(text);
    const names = lines.slice(lines.findIndex((r) => r[0] === 'Name') + 1).map((r) => r[0].replace(/'/g, ''));
    expect(names).toEqual(cells.map((c) => c.replace(/'/g, '')));
  });
});

// Reads CSV from stdin with the given separator, as a spreadsheet's import would, and prints the cells.
const PY_READ = `import csv, io, json, sys
rows = list(csv.reader(io.StringIO(sys.stdin.read(), newline=''), delimiter=sys.argv[1]))
print(json.dumps(rows))`;

describe('update tracking', () => {
  it('belongs to its store: a new store knows no update, and dispose stops the waits and polls', async () => {
    const store = await storeWith({ host: 'amp-1' });
    store.verifyTimeoutSeconds = 0.3;
    store.verifyPollSeconds = 0.1;
    const asked = vi.spyOn(store, 'websocketQuery');
    const askedAgain = vi.spyOn(useDiscoveryStore(), 'askAgain');
    await store.updateFirmware(store.devices[0]);
    const state = store.devices[0].update!;
    expect(state).toMatchObject({ ...RUNNING, stage: 'restarting' });

    setActivePinia(createPinia());
    const fresh = await storeWith({ host: 'amp-1' });
    expect(fresh.updateCandidates().map((d) => d.host)).toEqual(['amp-1.local.']);
    expect(fresh.devices[0].update).toBeNull();

    store.dispose();
    asked.mockClear();
    askedAgain.mockClear();
    // past the wait for the device: it would have ended "not back"
    await new Promise((r) => setTimeout(r, 600));
    expect(state).toMatchObject({ ...RUNNING, stage: 'restarting' });
    expect(asked).not.toHaveBeenCalled();
    expect(askedAgain).not.toHaveBeenCalled();
  });
});
