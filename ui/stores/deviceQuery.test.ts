import type { AddressInfo } from 'node:net';
import { createServer, type Socket } from 'node:net';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { WebSocketServer, type WebSocket as PeerSocket } from 'ws';
import { setHost } from '../bridge/host';
import { useAppStore } from './app';
import type { Device } from './device';
import { deviceFromMdnsEntry } from './device';
import { deviceQueryConfig } from './deviceQuery';
import { NodeHost } from '../testing/nodeHost';

// A device's WebSocket interface: answers each request as the current test says.
let server: WebSocketServer;
let port: number;
let answer: (peer: PeerSocket, request: string) => void;
const requests: { path: string | undefined; data: string; binary: boolean }[] = [];
let openConnections = 0;

beforeAll(async () => {
  server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => server.once('listening', r));
  port = (server.address() as AddressInfo).port;
  server.on('connection', (peer, req) => {
    openConnections++;
    peer.on('close', () => openConnections--);
    peer.on('message', (data, binary) => {
      const text = data.toString();
      requests.push({ path: req.url, data: text, binary });
      answer(peer, text);
    });
  });
});
afterAll(() => new Promise((r) => server.close(r)));

let fake: NodeHost;
const defaultTimeout = deviceQueryConfig.replyTimeoutMs;
beforeEach(() => {
  fake = new NodeHost();
  setHost(fake);
  setActivePinia(createPinia());
  requests.length = 0;
  answer = (peer) => peer.send('x.DEVICE.SERIAL "SN-77" y.DEVICE.FIRMWARE "1.7.0"');
});
afterEach(() => {
  deviceQueryConfig.replyTimeoutMs = defaultTimeout;
});

const flush = () => new Promise((r) => setTimeout(r, 0));
const until = async (cond: () => boolean) => {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
};

function amp(props: Record<string, string> = {}, devicePort = port): Device {
  return deviceFromMdnsEntry({
    name: 'Amp._velconnect._tcp.local.',
    host: 'amp-3.local.',
    port: devicePort,
    addresses: ['127.0.0.1'],
    properties: { device_type: 'VelAmpControl', ...props },
  });
}

async function freePort(): Promise<number> {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  const p = (s.address() as AddressInfo).port;
  await new Promise((r) => s.close(r));
  return p;
}

describe('fixDevice against a WebSocket device', () => {
  it.each<[string, string | Buffer, Partial<Device>, string[]]>([
    ['both values', 'x.DEVICE.SERIAL "SN-77"\nx.DEVICE.FIRMWARE "1.7.0"', { serial: 'SN-77', firmwareVersion: '1.7.0', name: 'Amp' },
      ['DEBUG Update[amp-3]: serial=SN-77', 'DEBUG Update[amp-3]: fwver=1.7.0']],
    ['firmware only', '*.DEVICE.FIRMWARE "1.7.0"', { serial: '', firmwareVersion: '1.7.0' }, ['DEBUG Update[amp-3]: fwver=1.7.0']],
    ['two serial values, the first wins', ':DEVICE:SERIAL "A1" :DEVICE:SERIAL "B2"', { serial: 'A1', firmwareVersion: '' }, ['DEBUG Update[amp-3]: serial=A1']],
    ['missing closing quote', 'x.DEVICE.SERIAL "A1" x.DEVICE.FIRMWARE "1.7.0', { serial: 'A1', firmwareVersion: '' }, ['DEBUG Update[amp-3]: serial=A1']],
    ['case-sensitive patterns', '.device.serial "A1" .DEVICE.FIRMWARE ""', { serial: '', firmwareVersion: '' }, []],
    ['binary reply', Buffer.from('.DEVICE.SERIAL "A1"'), { serial: '', firmwareVersion: '' }, []],
    ['old firmware shows the host name', '.DEVICE.FIRMWARE "1.6.2-rc"', { firmwareVersion: '1.6.2-rc', name: 'amp-3' }, ['DEBUG Update[amp-3]: fwver=1.6.2-rc']],
    ['quotes and markup are plain text', '.DEVICE.SERIAL "<i>\'x\'</i>"', { serial: "<i>'x'</i>" }, ["DEBUG Update[amp-3]: serial=<i>'x'</i>"]],
  ])('%s', async (_t, reply, expected, logs) => {
    answer = (peer) => peer.send(reply, { binary: typeof reply !== 'string' });
    const store = useAppStore();
    const d = amp();
    await store.fixDevice(d);
    await flush();
    expect(d).toMatchObject(expected);
    // each line names the device it is about
    expect(fake.lines().map((l) => l.replace(/ \[.* \(serial .*, 127\.0\.0\.1\)\]$/, ''))).toEqual(logs);
    expect(requests).toEqual([{ path: '/ws', data: 'GET *.DEVICE.*\n', binary: false }]);
  });

  it('takes the first message only and closes the connection', async () => {
    answer = (peer) => {
      peer.send('.DEVICE.SERIAL "FIRST"');
      peer.send('.DEVICE.FIRMWARE "1.0.0"');
    };
    const store = useAppStore();
    const d = amp();
    await store.fixDevice(d);
    expect(d).toMatchObject({ serial: 'FIRST', firmwareVersion: '' });
    await until(() => openConnections === 0);
    expect(openConnections).toBe(0);
  });

  it.each<[string, string | Buffer, boolean]>([
    ['64 KiB of text', `.DEVICE.SERIAL "S"${'z'.repeat(64 * 1024 - 18)}`, true],
    ['one byte over 64 KiB', `.DEVICE.SERIAL "S"${'z'.repeat(64 * 1024 - 17)}`, false],
    ['64 KiB in fewer characters of two bytes each', `.DEVICE.SERIAL "S"${'é'.repeat(32 * 1024)}`, false],
    ['megabytes', `.DEVICE.SERIAL "S"${'z'.repeat(3 * 1024 * 1024)}`, false],
    ['a binary reply over 64 KiB', Buffer.alloc(64 * 1024 + 1, 0x41), false],
  ])('a reply of %s', async (_t, reply, answered) => {
    answer = (peer) => peer.send(reply, { binary: typeof reply !== 'string' });
    const d = amp();
    const fixing = useAppStore().fixDevice(d);
    if (answered) {
      await fixing;
      expect(d.serial).toBe('S');
    } else {
      await expect(fixing).rejects.toThrow(/larger than 64 KiB/);
      expect(d.serial).toBe('');
    }
  });

  it('a frame that announces 1 GiB and never ends fails at its header, and the connection goes', async () => {
    answer = (peer) => {
      // a raw frame header past the page's ws library: text, length 2^30
      const raw = (peer as unknown as { _socket: Socket })._socket;
      raw.write(Buffer.from([0x81, 127, 0, 0, 0, 0, 0x40, 0, 0, 0]));
      const more = (): void => {
        if (!raw.destroyed && raw.writable) raw.write(Buffer.alloc(64 * 1024, 0x7a), () => setImmediate(more));
      };
      more();
    };
    await expect(useAppStore().fixDevice(amp())).rejects.toThrow(/^reply from ws:\/\/127\.0\.0\.1:\d+\/ws is larger than 64 KiB$/);
    await until(() => openConnections === 0);
    expect(openConnections).toBe(0);
  });

  it('fills only what is missing', async () => {
    const d = amp({ serial: 'OWN' });
    await useAppStore().fixDevice(d);
    expect(d).toMatchObject({ serial: 'OWN', firmwareVersion: '1.7.0' });
  });

  it.each<[string, Record<string, string>, string]>([
    ['first generation with both values', { device_class: 'amp_g1', serial: 'S', firmware_version: '1.6.1' }, 'amp-3'],
    ['first generation, newer firmware', { device_class: 'amp_g1', serial: 'S', firmware_version: '1.6.2' }, 'Amp'],
    ['first generation, unreadable version', { device_class: 'amp_g1', serial: 'S', firmware_version: '1.6' }, 'Amp'],
    ['not first generation', { device_type: 'Other', device_class: 'AMP_G1', firmware_version: '1.0.0' }, 'Amp'],
  ])('is not queried: %s', async (_t, props, name) => {
    const d = amp(props);
    await useAppStore().fixDevice(d);
    expect(d.name).toBe(name);
    expect(requests).toEqual([]);
  });

  it('fails and leaves the record unchanged when the connection is refused', async () => {
    const d = amp({}, await freePort());
    const before = { ...d };
    await expect(useAppStore().fixDevice(d)).rejects.toThrow();
    expect(d).toEqual(before);
    await flush();
    expect(fake.lines()).toEqual([]);
  });

  it('fails when the device closes without a reply', async () => {
    answer = (peer) => peer.close();
    await expect(useAppStore().fixDevice(amp())).rejects.toThrow(/closed without a reply/);
  });

  it('fails when a silent device gives no reply in time', async () => {
    deviceQueryConfig.replyTimeoutMs = 150;
    answer = () => {};
    const d = amp();
    await expect(useAppStore().fixDevice(d)).rejects.toThrow(/no reply from ws:\/\/127\.0\.0\.1:\d+\/ws/);
    expect(d.serial).toBe('');
    await until(() => openConnections === 0);
    expect(openConnections).toBe(0);
  });

  it('websocketQuery gives the first message as it came', async () => {
    answer = (peer, req) => peer.send(`echo:${req}`);
    await expect(useAppStore().websocketQuery('127.0.0.1', port, 'hello')).resolves.toBe('echo:hello');
  });

  it('asks the host, with an IPv6 address in brackets', async () => {
    // nobody listens on that port of ::1: the host's real query is refused
    await expect(useAppStore().websocketQuery('::1', await freePort(), 'x')).rejects.toThrow(/^cannot connect to ws:\/\/\[::1\]:\d+\/ws/);
    expect(fake.invocations.map((i) => [i.command, i.args?.url, i.args?.timeoutMs])).toEqual([
      ['hm:ws|query', expect.stringMatching(/^ws:\/\/\[::1\]:\d+\/ws$/), 10_000],
    ]);
  });

  it('an unusable address fails the query with the host\'s words, as an Error', async () => {
    const failure = useAppStore().websocketQuery('', port, 'x');
    await expect(failure).rejects.toBeInstanceOf(Error);
    await expect(failure).rejects.toThrow(new RegExp(`^cannot connect to ws://:${port}/ws: Invalid URL`));
  });
});
