import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { createServer as createHttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { createServer, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setHost } from '../bridge/host';
import type { HttpRequest, HttpResponse } from '../bridge/types';
import { UPLOAD_FAILED, UPLOAD_STALL_SECONDS, useAppStore } from './app';
import type { MdnsEntry } from './device';
import { FirmwareHelper } from './firmware';
import { FakeHost } from './testing/fakeHost';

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

let fake: FakeHost;
beforeEach(async () => {
  fake = new FakeHost(dir);
  setHost(fake);
  setActivePinia(createPinia());
  received.length = 0;
  respond = (_req, res) => res.end('ok');
});

const flush = () => new Promise((r) => setTimeout(r, 0));

async function storeWith(...devices: { host: string; port?: number; props?: Record<string, string> }[]) {
  const store = useAppStore();
  store.firmwareHelper = await FirmwareHelper.create();
  for (const d of devices) {
    const e: MdnsEntry = {
      name: `${d.host}._velconnect._tcp.local.`,
      host: `${d.host}.local.`,
      port: d.port ?? port,
      addresses: ['127.0.0.1'],
      properties: { software_id: '1', vendor_id: '1', serial: d.host, firmware_version: '2.0.0', ...d.props },
    };
    await store.addMdnsEntry(e);
  }
  await flush();
  fake.clearLogs();
  return store;
}

describe('updateFirmware', () => {
  it('uploads the exact file and records an accepted update', async () => {
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    const running = store.updateFirmware(d);
    expect(d.update).toEqual({ updating: true, complete: false, result: '' });
    await running;
    expect(received).toHaveLength(1);
    expect(received[0]).toMatchObject({ method: 'POST', url: '/api/firmware' });
    expect(received[0].body.equals(IMAGE)).toBe(true);
    expect(received[0].headers['content-type']).toBeUndefined();
    expect(d).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false, updateFirmwareVersion: '' });
    expect(d.update).toEqual({ updating: false, complete: true, result: '', success: true });
    await flush();
    expect(fake.lines()).toEqual([
      'INFO updateFirmware: amp-1',
      `INFO update firmware: amp-1 127.0.0.1:${port} DravonConnect-2.1.0.bin (version 2.1.0, ${fwPath}) 1024`,
      'INFO updateFirmware: id=amp-1 status=200, response=ok',
    ]);
  });

  it.each([
    [500, 'bad image', 'bad image'],
    [404, '', 'Device refused the firmware (HTTP status 404) without a readable reason'],
  ])('a refusal %i %j keeps the offer and is selected again', async (status, body, result) => {
    respond = (_req, res) => {
      res.statusCode = status;
      res.end(body);
    };
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update).toEqual({ updating: false, complete: true, result, success: false });
    expect(d).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
    await flush();
    expect(fake.lines().at(-1)).toBe(`INFO updateFirmware: id=amp-1 status=${status}, response=${body}`);
    respond = (_req, res) => res.end();
    await store.updateAll();
    expect(received).toHaveLength(2);
    expect(d.update?.success).toBe(true);
  });

  it('an unreachable device fails with the upload error', async () => {
    const store = await storeWith({ host: 'amp-1', port: deadPort });
    const d = store.devices[0];
    await expect(store.updateFirmware(d)).rejects.toThrow();
    expect(d.update).toEqual({ updating: false, complete: true, result: 'FAIL: Internal App Error', success: false });
    expect(d).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true });
    await flush();
    expect(fake.lines().at(-1)).toMatch(/^ERROR upload error: .*ECONNREFUSED/);
  });

  it('with nothing to offer fails before the upload', async () => {
    const store = await storeWith({ host: 'amp-1', props: { firmware_version: '2.1.0' } });
    const d = store.devices[0];
    await expect(store.updateFirmware(d)).rejects.toThrow('No new firmware found');
    expect(d.update).toEqual({ updating: false, complete: true, result: '' });
    await flush();
    expect(fake.lines()).toEqual(['INFO updateFirmware: amp-1', 'ERROR No new firmware found']);
    expect(received).toEqual([]);
  });

  it('an unreadable file fails with the host error and no log line of its own', async () => {
    const store = await storeWith({ host: 'amp-1' });
    store.firmwareHelper = FirmwareHelper.createFromFiles([
      { path: join(dir, 'missing', 'DravonConnect-3.0.0.bin'), name: 'DravonConnect-3.0.0.bin' },
    ]);
    const d = store.devices[0];
    await expect(store.updateFirmware(d)).rejects.toMatch(/^path: .*DravonConnect-3\.0\.0\.bin: /);
    expect(d.update).toEqual({ updating: false, complete: true, result: '' });
    await flush();
    expect(fake.lines(3)).toEqual(['INFO updateFirmware: amp-1']);
  });

  it('a device without a valid version gets the offered version', async () => {
    const store = await storeWith({ host: 'amp-1', props: { firmware_version: 'v1' } });
    const d = store.devices[0];
    expect(d).toMatchObject({ hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
    await store.updateFirmware(d);
    expect(d).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false, updateFirmwareVersion: '' });
  });

  it('installs the version it sent even if an announcement refreshed the offer meanwhile', async () => {
    let release!: () => void;
    respond = (_req, res) => (release = () => res.end());
    const store = await storeWith({ host: 'amp-1' });
    const d = store.devices[0];
    const running = store.updateFirmware(d);
    while (received.length === 0) await new Promise((r) => setTimeout(r, 5));
    // the device announces itself already on the new firmware before the answer
    await store.addMdnsEntry({
      name: 'amp-1._velconnect._tcp.local.', host: 'amp-1.local.', port, addresses: ['127.0.0.1'],
      properties: { software_id: '1', vendor_id: '1', serial: 'amp-1', firmware_version: '2.1.0' },
    });
    expect(d.update?.updating).toBe(true);
    release();
    await running;
    expect(d).toMatchObject({ firmwareVersion: '2.1.0', hasNewFirmware: false, updateFirmwareVersion: '' });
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

  it('a refusal whose body is not text gives a plain reason', async () => {
    const store = await storeWith({ host: 'amp-1' });
    capture({ status: 502, ok: false, data: [0, 159, 255] as unknown as string });
    const d = store.devices[0];
    await store.updateFirmware(d);
    expect(d.update).toEqual({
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
    expect(good.update).toEqual({ updating: true, complete: false, result: '' });
    release();
    while (!good.update?.complete) await new Promise((r) => setTimeout(r, 5));
    expect(good.update).toEqual({ updating: false, complete: true, result: '', success: true });
    expect(good.firmwareVersion).toBe('2.1.0');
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
    expect(mine.update?.success).toBe(true);
    expect(other.update).toBeNull();
    expect(current.update).toBeNull();
    expect(busy.update).toEqual({ updating: true, complete: false, result: '' });
    // a device of another vendor can still be updated on its own
    await store.updateFirmware(other);
    expect(other).toMatchObject({ firmwareVersion: '2.1.0', update: { success: true } });
  });

  it('reads an image once for uploads that run side by side, and again for a later update', async () => {
    const store = await storeWith({ host: 'a' }, { host: 'b' });
    const reads = vi.spyOn(fake, 'readFile');
    await store.updateAll();
    expect(reads).toHaveBeenCalledTimes(1);
    expect(received).toHaveLength(2);
    expect(received.map((r) => r.body.equals(IMAGE))).toEqual([true, true]);
    store.devices[0].hasNewFirmware = true;
    store.devices[0].firmwareVersion = '2.0.0';
    await store.updateFirmware(store.devices[0]);
    expect(reads).toHaveBeenCalledTimes(2);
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
      const real = fake.createHttpClient.bind(fake);
      vi.spyOn(fake, 'createHttpClient').mockImplementation(async () => {
        const client = await real();
        return {
          ...client,
          request: (req: HttpRequest) => {
            asked.push(req);
            const stalled = new Promise<never>((_, reject) =>
              setTimeout(() => reject(`the connection stalled: nothing was sent or received for ${req.stallSeconds} second`),
                (req.stallSeconds ?? 0) * 1000),
            );
            return Promise.race([client.request(req), stalled]);
          },
        };
      });
      const [good, quiet] = store.devices;
      await expect(store.updateAll()).rejects.toMatch(/stalled/);
      expect(asked.map((r) => r.stallSeconds)).toEqual([1, 1]);
      expect(good.update).toEqual({ updating: false, complete: true, result: '', success: true });
      expect(quiet.update).toEqual({ updating: false, complete: true, result: UPLOAD_FAILED, success: false });
      expect(quiet).toMatchObject({ firmwareVersion: '2.0.0', hasNewFirmware: true });
      await flush();
      expect(fake.lines()).toContain('ERROR upload error: the connection stalled: nothing was sent or received for 1 second');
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
