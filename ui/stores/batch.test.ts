// Update jobs against real HTTP devices: one device first, at most N at once,
// cancelling and retrying the whole job, the kept settings.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setHost } from '../bridge/host';
import { NodeHost } from '../testing/nodeHost';
import { useAppStore } from './app';
import { countsText, elapsedText, useBatchStore } from './batch';
import { FirmwareHelper } from './firmware';

type Answer = 'ok' | 'refuse' | 'hold';

/** One simulated device: its own port, its answer, and how many uploads it has in flight. */
interface Sim {
  host: string;
  server: Server;
  port: number;
  answer: Answer;
  uploads: number;
  inFlight: number;
  held: ServerResponse[];
}

let dir: string;
const sims: Sim[] = [];
let inFlightNow = 0;
let inFlightMax = 0;

async function device(host: string, answer: Answer = 'ok'): Promise<Sim> {
  const sim = { host, answer, uploads: 0, inFlight: 0, held: [] } as unknown as Sim;
  sim.server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      sim.uploads++;
      sim.inFlight++;
      inFlightMax = Math.max(inFlightMax, ++inFlightNow);
      res.on('close', () => {
        sim.inFlight--;
        inFlightNow--;
      });
      if (sim.answer === 'hold') sim.held.push(res);
      else if (sim.answer === 'refuse') {
        res.statusCode = 500;
        res.end('bad image');
      } else setTimeout(() => res.end('OK'), 30);
    });
  });
  await new Promise<void>((r) => sim.server.listen(0, '127.0.0.1', r));
  sim.port = (sim.server.address() as AddressInfo).port;
  sims.push(sim);
  return sim;
}

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'batch-'));
  mkdirSync(join(dir, 'resources', 'firmware'), { recursive: true });
  writeFileSync(join(dir, 'resources', 'firmware', 'DravonConnect-2.1.0.bin'), Buffer.alloc(2048, 7));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

let fake: NodeHost;
beforeEach(() => {
  fake = new NodeHost(dir);
  setHost(fake);
  setActivePinia(createPinia());
  inFlightNow = 0;
  inFlightMax = 0;
});
afterEach(async () => {
  for (const s of sims.splice(0)) {
    for (const r of s.held) r.destroy();
    s.server.closeAllConnections();
    await new Promise((r) => s.server.close(r));
  }
});

const until = async (what: string, cond: () => boolean, ms = 10_000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

function announce(sim: Sim, version = '2.0.0') {
  return {
    name: `${sim.host}._velconnect._tcp.local.`,
    host: `${sim.host}.local.`,
    port: sim.port,
    addresses: ['127.0.0.1'],
    properties: { software_id: '1', vendor_id: '1', serial: sim.host, firmware_version: version },
  };
}

async function fleet(...answers: Answer[]) {
  const app = useAppStore();
  app.firmwareHelper = await FirmwareHelper.create();
  const list: Sim[] = [];
  for (const [i, a] of answers.entries()) {
    const sim = await device(`amp-${i + 1}`, a);
    list.push(sim);
    await app.addMdnsEntry(announce(sim));
  }
  return { app, batch: useBatchStore(), list };
}

/** Every device that has taken an image restarts on the new version. */
function restartAccepted(app: ReturnType<typeof useAppStore>, list: Sim[]) {
  for (const sim of list) {
    const d = app.devices.find((x) => x.serial === sim.host);
    if (d?.update?.stage !== 'restarting') continue;
    app.removeId(`${sim.host}._velconnect._tcp.local.`);
    void app.addMdnsEntry(announce(sim, '2.1.0'));
  }
}

describe('update jobs', () => {
  it('one device first: a refusal stops the job before anything else is sent, and says why', async () => {
    const { app, batch, list } = await fleet('refuse', 'ok', 'ok', 'ok');
    await batch.start(app.vendorDevices, { canary: true });
    expect(list.map((s) => s.uploads)).toEqual([1, 0, 0, 0]);
    expect(batch.job?.halted).toBe(
      'amp-1 was not updated (Device answered 500: bad image); nothing was sent to the others');
    expect(batch.counts).toMatchObject({ total: 4, failed: 1, skipped: 3, done: 0 });
    expect(batch.running).toBe(false);
  });

  it('one device first: the others go only once it runs the new version', async () => {
    const { app, batch, list } = await fleet('ok', 'ok', 'ok');
    const job = batch.start(app.vendorDevices, { canary: true });
    await until('the first upload answered', () => app.devices[0].update?.stage === 'restarting');
    await new Promise((r) => setTimeout(r, 200));
    expect(list.map((s) => s.uploads)).toEqual([1, 0, 0]);
    expect(countsText(batch.counts, batch.running)).toBe(
      'Updating 3 devices: 0 done · 0 failed · 1 restarting · 0 sending · 2 waiting');
    restartAccepted(app, list);
    await until('the others sent', () => list.every((s) => s.uploads === 1));
    await until('the others answered', () =>
      app.devices.every((d) => d.update?.stage === 'restarting' || d.update?.complete));
    restartAccepted(app, list);
    await job;
    expect(batch.counts).toMatchObject({ total: 3, done: 3, failed: 0 });
    expect(countsText(batch.counts, batch.running)).toBe('Updated 3 devices: 3 done · 0 failed · 0 restarting · 0 sending');
  });

  it('at most N at once never has more uploads in flight than N, and sends to all', async () => {
    const { app, batch, list } = await fleet('ok', 'ok', 'ok', 'ok', 'ok', 'ok', 'ok');
    app.verifyTimeoutSeconds = 0.05;
    await batch.start(app.vendorDevices, { maxConcurrent: 2 });
    expect(list.map((s) => s.uploads)).toEqual([1, 1, 1, 1, 1, 1, 1]);
    expect(inFlightMax).toBe(2);
  });

  it('Cancel All cancels the uploads on the wire and sends nothing more; Retry Failed sends to them again', async () => {
    const { app, batch, list } = await fleet('hold', 'hold', 'ok', 'ok');
    const job = batch.start(app.vendorDevices, { maxConcurrent: 2 });
    await until('two uploads held', () => list[0].held.length + list[1].held.length === 2);
    batch.cancelAll();
    await job;
    expect(list.map((s) => s.uploads)).toEqual([1, 1, 0, 0]);
    expect(app.devices.slice(0, 2).map((d) => d.update?.result)).toEqual(['Cancelled', 'Cancelled']);
    expect(batch.counts).toMatchObject({ failed: 2, skipped: 2, sending: 0 });

    for (const s of list) s.answer = 'ok';
    app.verifyTimeoutSeconds = 0.05;
    await batch.retryFailed();
    expect(list.map((s) => s.uploads)).toEqual([2, 2, 1, 1]);
    expect(batch.job?.members.map((m) => m.name)).toEqual(['amp-1', 'amp-2', 'amp-3', 'amp-4']);
  });

  it('"Update All" during a job adds to its queue and gives up nothing it is sending', async () => {
    const { app, batch, list } = await fleet('hold', 'ok', 'ok');
    const first = batch.start([app.devices[0]], { maxConcurrent: 1 });
    await until('the first upload held', () => list[0].held.length === 1);
    const more = batch.start(app.vendorDevices);
    expect(batch.job?.members.map((m) => m.name)).toEqual(['amp-1', 'amp-2', 'amp-3']);
    expect(batch.counts).toMatchObject({ sending: 1, waiting: 2 });
    expect(app.devices[0].update?.result).toBe('');
    list[0].held[0].end('OK');
    await until('all sent', () => list.every((s) => s.uploads === 1));
    await until('all answered', () => app.devices.every((d) => d.update?.stage === 'restarting' || d.update?.complete));
    restartAccepted(app, list);
    await Promise.all([first, more]);
    expect(batch.counts).toMatchObject({ total: 3, done: 3 });
  });

  it('Retry Failed while the job runs puts the failed devices back in its queue', async () => {
    const { app, batch, list } = await fleet('refuse', 'hold');
    const job = batch.start(app.vendorDevices, { maxConcurrent: 1 });
    await until('the second upload held', () => list[1].held.length === 1);
    expect(batch.counts).toMatchObject({ failed: 1, sending: 1 });
    list[0].answer = 'ok';
    await batch.retryFailed();
    expect(batch.counts).toMatchObject({ failed: 0, sending: 1, waiting: 1 });
    list[1].held[0].end('OK');
    await until('the retried upload', () => list[0].uploads === 2);
    restartAccepted(app, list);
    await until('both answered', () => app.devices.every((d) => d.update?.stage === 'restarting' || d.update?.complete));
    restartAccepted(app, list);
    await job;
    expect(batch.counts).toMatchObject({ total: 2, done: 2 });
  });
});

describe('kept settings', () => {
  it('reads the kept choices and keeps new ones through the host', async () => {
    fake.settings.updateMaxConcurrent = 10;
    fake.settings.askBeforeSingleUpdate = false;
    const batch = useBatchStore();
    await batch.loadSettings();
    expect([batch.maxConcurrent, batch.askBeforeSingleUpdate]).toEqual([10, false]);
    batch.setMaxConcurrent(5);
    batch.setAskBeforeSingleUpdate(true);
    batch.setMaxConcurrent(7); // not a choice: ignored
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.settings).toEqual({ updateMaxConcurrent: 5, askBeforeSingleUpdate: true });
  });

  it('a host that cannot answer leaves the defaults and logs it', async () => {
    const broken = new NodeHost(dir);
    broken.invoke = (() => Promise.reject('not enabled')) as NodeHost['invoke'];
    setHost(broken);
    const batch = useBatchStore();
    await batch.loadSettings();
    expect([batch.maxConcurrent, batch.askBeforeSingleUpdate]).toEqual([0, true]);
    await new Promise((r) => setTimeout(r, 0));
    expect(broken.lines()).toContain('WARN Settings: cannot load the settings: not enabled');
  });
});

it.each([
  [0, '0:00'],
  [42_900, '0:42'],
  [725_000, '12:05'],
  [3_723_000, '1:02:03'],
])('elapsed %i ms reads %s', (ms, text) => expect(elapsedText(ms)).toBe(text));
