import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, watch } from 'vue';
import { setHost } from '../bridge/host';
import { useAppStore } from './app';
import type { Device, MdnsEntry } from './device';
import { deviceFromMdnsEntry } from './device';
import { FirmwareHelper } from './firmware';
import { NodeHost } from '../testing/nodeHost';

const flush = () => new Promise((r) => setTimeout(r, 0));

function entry(over: Partial<MdnsEntry> = {}, props: Record<string, string> = {}): MdnsEntry {
  return {
    name: 'Stage Left._velconnect._tcp.local.',
    host: 'amp-12.local.',
    port: 8080,
    addresses: ['192.168.1.12'],
    properties: { software_id: '1', vendor_id: '1', model_id: '5', serial: 'S1', firmware_version: '2.0.0', ...props },
    ...over,
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const catalogue = () =>
  FirmwareHelper.createFromFiles([{ path: '/fw/DravonConnect-2.1.0.bin', name: 'DravonConnect-2.1.0.bin' }]);

let fake: NodeHost;
beforeEach(() => {
  fake = new NodeHost();
  setHost(fake);
  setActivePinia(createPinia());
});

describe('announcement to Device', () => {
  type Case = [string, Partial<MdnsEntry>, Record<string, string | undefined>, Partial<Device>];
  const cases: Case[] = [
    ['id and name from host and service name', {}, {}, { id: 'amp-12', name: 'Stage Left', service: 'Stage Left._velconnect._tcp.local.', host: 'amp-12.local.', ip: '192.168.1.12', port: 8080 }],
    ['host without .local.', { host: 'amp-12' }, {}, { id: 'amp-12' }],
    ['only the first .local. goes', { host: 'a.local.b.local.' }, {}, { id: 'ab.local.' }],
    ['name without the service type', { name: 'Odd Name' }, {}, { name: 'Odd Name' }],
    ['markup and quotes kept as text', { name: '<b>"x"</b>._velconnect._tcp.local.' }, {}, { name: '<b>"x"</b>' }],
    ['software_id 10023 without vendor_id', {}, { software_id: '10023', vendor_id: undefined }, { software_id: 10023, vendor_id: 23 }],
    ['vendor_id 10001 overrides software_id', {}, { software_id: '5', vendor_id: '10001' }, { software_id: 10001, vendor_id: 1 }],
    ['vendor_id 0 takes software_id mod 1000', {}, { software_id: '1', vendor_id: '0' }, { vendor_id: 1 }],
    ['negative vendor_id takes software_id mod 1000', {}, { software_id: '2002', vendor_id: '-3' }, { vendor_id: 2 }],
    ['positive vendor_id stays', {}, { software_id: '10023', vendor_id: '7' }, { vendor_id: 7 }],
    ['neither property', {}, { software_id: undefined, vendor_id: undefined }, { software_id: -1, vendor_id: -1 }],
    ['empty numeric properties', {}, { software_id: '', vendor_id: '', model_id: '' }, { software_id: -1, vendor_id: -1, model_id: -1 }],
    ['non-decimal numeric properties', {}, { software_id: '0x10', model_id: '12abc', vendor_id: '1.5' }, { software_id: -1, model_id: -1, vendor_id: -1 }],
    ['huge number', {}, { model_id: '99999999999999999999' }, { model_id: -1 }],
    ['vendor falls back to manufacturer', {}, { vendor: '', manufacturer: 'X' }, { vendor: 'X' }],
    ['vendor wins over manufacturer', {}, { vendor: 'V', manufacturer: 'X' }, { vendor: 'V' }],
    ['model rule', {}, { model: 'Heliomark Connect X' }, { model: 'HMcX' }],
    ['model without trailing blank unchanged', {}, { model: 'Heliomark Connect' }, { model: 'Heliomark Connect' }],
    ['other text properties', {}, { device_class: 'c', device_type: 't', api_version: '3', firmware_version: '' }, { device_class: 'c', device_type: 't', api_version: '3', firmwareVersion: '' }],
    ['IPv4 preferred over IPv6', { addresses: ['fe80::1', '10.0.0.2'] }, {}, { ip: '10.0.0.2' }],
    ['no address', { addresses: [] }, {}, { ip: '' }],
  ];

  it.each(cases)('%s', (_title, over, props, expected) => {
    const e = entry(over);
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined) delete e.properties[k];
      else e.properties[k] = v;
    }
    const d = deviceFromMdnsEntry(e);
    expect(d).toMatchObject(expected);
    expect(d.update).toBeNull();
  });

  it('keeps the field order of the record', () => {
    expect(Object.keys(deviceFromMdnsEntry(entry()))).toEqual([
      'id', 'service', 'name', 'host', 'ip', 'port', 'software_id', 'vendor_id', 'model_id', 'vendor', 'model',
      'serial', 'device_class', 'device_type', 'api_version', 'firmwareVersion', 'hasNewFirmware',
      'updateFirmwareVersion', 'update', 'addresses', 'properties',
    ]);
  });

  it('tolerates a malformed payload', () => {
    const d = deviceFromMdnsEntry({ name: 5, properties: { constructor: 'x', __proto__: null } } as unknown as MdnsEntry);
    expect(d).toMatchObject({ id: '', name: '', ip: '', port: 0, software_id: -1, vendor: '' });
  });
});

describe('addMdnsEntry', () => {
  it('registers, completes, checks the catalogue and logs', async () => {
    const store = useAppStore();
    store.firmwareHelper = catalogue();
    await flush();
    fake.clearLogs();
    await store.addMdnsEntry(entry({}, { serial: '', firmware_version: '2.0.0' }));
    await flush();
    expect(store.devices).toHaveLength(1);
    expect(store.devices[0]).toMatchObject({ name: 'Stage Left', hasNewFirmware: true, updateFirmwareVersion: '2.1.0', update: null });
    expect(fake.lines()).toEqual(['DEBUG Discovered Device: Stage Left._velconnect._tcp.local.', 'INFO Add Device: amp-12']);
  });

  it('without a catalogue offers nothing', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry({}, { firmware_version: '' }));
    expect(store.devices[0]).toMatchObject({ hasNewFirmware: false, updateFirmwareVersion: '' });
  });

  it('names a device with an empty name after its host', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry({ name: '._velconnect._tcp.local.' }));
    expect(store.devices[0].name).toBe('amp-12.local.');
  });

  it('drops the announcement when the device query fails', async () => {
    const store = useAppStore();
    vi.spyOn(store, 'websocketQuery').mockRejectedValue(new Error('refused'));
    await expect(store.addMdnsEntry(entry({}, { device_class: 'amp_g1', serial: '' }))).rejects.toThrow('refused');
    expect(store.devices).toEqual([]);
  });
});

describe('merge', () => {
  async function mergeOf(first: MdnsEntry, second: MdnsEntry, setup?: (d: Device) => void) {
    const store = useAppStore();
    store.firmwareHelper = catalogue();
    await store.addMdnsEntry(first);
    setup?.(store.devices[0]);
    fake.clearLogs();
    await store.addMdnsEntry(second);
    await flush();
    return store;
  }

  it.each<[string, Record<string, string | undefined>, Partial<Device>]>([
    ['empty texts keep the stored ones', { serial: '', vendor: '', model: '', device_class: '', device_type: '', api_version: '', firmware_version: '' }, { serial: 'S1', vendor: 'V', model: 'M', device_class: 'C', device_type: 'T', api_version: '2', firmwareVersion: '2.2.0' }],
    ['non-empty texts replace', { vendor: 'V2', model: 'Heliomark Connect Y', firmware_version: '2.3.0' }, { vendor: 'V2', model: 'HMcY', firmwareVersion: '2.3.0', hasNewFirmware: false, updateFirmwareVersion: '' }],
    ['0 keeps numbers', { model_id: '0', software_id: '0', vendor_id: '0' }, { model_id: 5, software_id: 1, vendor_id: 1 }],
    ['-1 replaces numbers', { model_id: undefined }, { model_id: -1 }],
    // the stored version is newer than the catalogue's: no offer, and no warning about an empty version
    ['missing version keeps the offer of the stored version', { firmware_version: undefined }, { firmwareVersion: '2.2.0', hasNewFirmware: false, updateFirmwareVersion: '' }],
  ])('%s', async (_t, props, expected) => {
    const base = { vendor: 'V', model: 'M', device_class: 'C', device_type: 'T', api_version: '2', firmware_version: '2.0.0' };
    const second = entry({ name: 'Other._velconnect._tcp.local.', port: 9, addresses: ['10.9.9.9'] }, { ...base });
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined) delete second.properties[k];
      else second.properties[k] = v;
    }
    const store = await mergeOf(entry({}, { ...base, firmware_version: '2.2.0' }), second);
    expect(store.devices).toHaveLength(1);
    // id stays; service, port, ip and name follow the announcement
    expect(store.devices[0]).toMatchObject({
      id: 'amp-12', service: 'Other._velconnect._tcp.local.', port: 9, ip: '10.9.9.9', name: 'Other', ...expected,
    });
    expect(fake.lines()).toEqual(['DEBUG Discovered Device: Other._velconnect._tcp.local.', 'INFO Update Device: amp-12']);
  });

  it('refreshes the offered version with the offer', async () => {
    // First seen up to date (no offer), later announced with older firmware.
    const store = await mergeOf(entry({}, { firmware_version: '2.1.0' }), entry({}, { firmware_version: '1.0.0' }));
    expect(store.devices[0]).toMatchObject({ firmwareVersion: '1.0.0', hasNewFirmware: true, updateFirmwareVersion: '2.1.0' });
  });

  it.each([
    [{ updating: false, complete: true, result: '', success: true }, null],
    // an ended failure stays until the device is updated again or the user dismisses it
    [{ updating: false, complete: true, result: 'bad image', success: false },
      { updating: false, complete: true, result: 'bad image', success: false }],
    [{ updating: false, complete: true, result: '' }, { updating: false, complete: true, result: '' }],
    [{ updating: true, complete: false, result: '' }, { updating: true, complete: false, result: '' }],
  ])('update state %j becomes %j', async (state, after) => {
    const store = await mergeOf(entry(), entry(), (d) => (d.update = { ...state }));
    expect(store.devices[0].update).toEqual(after);
  });

  it('matches by serial or host, whichever record comes first', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry({ host: 'a.local.', name: 'A._velconnect._tcp.local.' }, { serial: 'SA' }));
    await store.addMdnsEntry(entry({ host: 'b.local.', name: 'B._velconnect._tcp.local.' }, { serial: 'SB' }));
    // serial of B, host of A: A is first in the list
    await store.addMdnsEntry(entry({ host: 'a.local.', name: 'X._velconnect._tcp.local.' }, { serial: 'SB' }));
    expect(store.devices.map((d) => [d.id, d.name, d.serial])).toEqual([['a', 'X', 'SB'], ['b', 'B', 'SB']]);
    // serial of A, host of nobody: matches A by serial and takes the new host
    await store.addMdnsEntry(entry({ host: 'c.local.', name: 'C._velconnect._tcp.local.' }, { serial: 'SB' }));
    expect(store.devices.map((d) => [d.id, d.host])).toEqual([['a', 'c.local.'], ['b', 'b.local.']]);
  });

  it('never matches two devices by their empty serials', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry({ host: 'a.local.' }, { serial: '' }));
    await store.addMdnsEntry(entry({ host: 'b.local.' }, { serial: '' }));
    await store.addMdnsEntry(entry({ host: 'a.local.' }, { serial: '' }));
    expect(store.devices.map((d) => d.id)).toEqual(['a', 'b']);
  });

  it('changes are seen by watchers', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry({}, { vendor: 'V' }));
    const seen: string[] = [];
    watch(() => store.vendorDevices[0]?.vendor, (v) => seen.push(String(v)));
    await store.addMdnsEntry(entry({}, { vendor: 'W' }));
    await nextTick();
    expect(seen).toEqual(['W']);
  });
});

describe('overlapping announcements', () => {
  it('end in one record when their queries finish in any order', async () => {
    const store = useAppStore();
    const replies = [deferred<string>(), deferred<string>()];
    let n = 0;
    vi.spyOn(store, 'websocketQuery').mockImplementation(() => replies[n++].promise);
    const amp = entry({}, { device_class: 'amp_g1', serial: '', firmware_version: '' });
    const a = store.addMdnsEntry(amp);
    const b = store.addMdnsEntry(amp);
    await flush();
    expect(n).toBe(2);
    replies[1].resolve('x.DEVICE.SERIAL "S9" x.DEVICE.FIRMWARE "2.0.0"');
    replies[0].resolve('x.DEVICE.SERIAL "S9" x.DEVICE.FIRMWARE "2.0.0"');
    await Promise.all([a, b]);
    expect(store.devices).toHaveLength(1);
    expect(store.devices[0]).toMatchObject({ serial: 'S9', firmwareVersion: '2.0.0' });
  });

  it('a removal during the completion does not stop the announcement', async () => {
    const store = useAppStore();
    const reply = deferred<string>();
    vi.spyOn(store, 'websocketQuery').mockReturnValue(reply.promise);
    const done = store.addMdnsEntry(entry({}, { device_type: 'VelAmpControl', serial: '' }));
    await flush();
    store.removeId('Stage Left._velconnect._tcp.local.');
    reply.resolve('.DEVICE.SERIAL "S5"');
    await done;
    expect(store.devices.map((d) => d.serial)).toEqual(['S5']);
  });
});

describe('removeId and vendorDevices', () => {
  it('removes every record of the service and keeps the order', async () => {
    const store = useAppStore();
    const svc = (n: string) => `${n}._velconnect._tcp.local.`;
    for (const [n, vendor] of [['a', '1'], ['b', '23'], ['c', '1'], ['d', '1']])
      await store.addMdnsEntry(entry({ host: `${n}.local.`, name: svc(n) }, { serial: n, vendor_id: vendor }));
    store.devices[2].service = svc('a'); // two records of one service
    expect(store.vendorDevices.map((d) => d.id)).toEqual(['a', 'c', 'd']);
    fake.clearLogs();
    store.removeId(svc('a'));
    store.removeId(svc('zzz'));
    await flush();
    expect(store.devices.map((d) => d.id)).toEqual(['b', 'd']);
    expect(store.vendorDevices.map((d) => d.id)).toEqual(['d']);
    expect(fake.lines()).toEqual(['INFO Remove Device: a', 'INFO Remove Device: c']);
  });

  it('a record answers to the service name of its latest announcement', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry());
    await store.addMdnsEntry(entry({ name: 'Renamed._velconnect._tcp.local.' }));
    store.removeId('Stage Left._velconnect._tcp.local.');
    expect(store.devices.map((d) => d.name)).toEqual(['Renamed']);
    store.removeId('Renamed._velconnect._tcp.local.');
    expect(store.devices).toEqual([]);
  });

  it('follows a change of the store vendor exactly', async () => {
    const store = useAppStore();
    await store.addMdnsEntry(entry({}, { software_id: '10023', vendor_id: '' }));
    expect(store.vendorDevices).toEqual([]);
    store.vendor_id = 23;
    expect(store.vendorDevices.map((d) => d.id)).toEqual(['amp-12']);
  });
});

describe('initialize', () => {
  let dir: string;
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'res-'));
    mkdirSync(join(dir, 'resources', 'firmware'), { recursive: true });
    writeFileSync(join(dir, 'resources', 'firmware', 'DravonConnect-2.1.0.bin'), 'x');
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('has the initial state', () => {
    const store = useAppStore();
    expect(store.$state).toEqual({ devices: [], firmwareHelper: null, vendor_id: 1, link: null, isUpdatingDevices: false,
      uploadStallSeconds: 120, verifyTimeoutSeconds: 300, verifyPollSeconds: 5, restartGraceSeconds: 1, runningUpdates: 0,
      restartingUpdates: 0,
      outcomes: [], savedReport: null, outcomeId: 0, runningUnheard: false,
      tracking: { running: [], history: [], jobSeq: new Map(), pendingProgress: new Map() } });
  });

  it('builds the catalogue, subscribes on main and browses until the browse ends', async () => {
    fake = new NodeHost(dir);
    setHost(fake);
    const browse = deferred<null>();
    fake.onInvoke = () => browse.promise;
    const store = useAppStore();
    let ended = false;
    const init = store.initialize().then(() => (ended = true));
    await flush();
    expect(store.firmwareHelper?.firmwareEntries.get(1)?.version).toBe('2.1.0');
    expect(fake.subscriptions.map((s) => [s.event, s.label])).toEqual([['MDNS_SCAN_ADD', 'main'], ['MDNS_SCAN_REMOVE', 'main']]);
    // Beside the browse, the discovery status asks the host about the network.
    expect(fake.invocations.filter((i) => i.command === 'mdns_browse')).toEqual([
      { command: 'mdns_browse', args: { window: { label: 'main' } } },
    ]);

    fake.fire('MDNS_SCAN_ADD', entry({}, { firmware_version: '1.0.0' }));
    await flush();
    expect(store.devices[0]).toMatchObject({ id: 'amp-12', hasNewFirmware: true });
    fake.fire('MDNS_SCAN_REMOVE', 'Stage Left._velconnect._tcp.local.');
    expect(store.devices).toEqual([]);

    expect(ended).toBe(false);
    browse.resolve(null);
    await init;
    expect(fake.lines(3)).toEqual([
      'INFO AppStore: initializing',
      'INFO registering MDNS listeners',
      'INFO Starting MDNS browse',
      'INFO Add Device: amp-12',
      'INFO Remove Device: amp-12',
      'INFO MDNS browse started',
    ]);
  });

  it('a second run adds a second pair of subscriptions and handles each event twice', async () => {
    fake = new NodeHost(dir);
    setHost(fake);
    const store = useAppStore();
    void store.initialize();
    await flush();
    void store.initialize();
    await flush();
    expect(fake.subscriptions).toHaveLength(4);
    expect(fake.invocations.filter((i) => i.command === 'mdns_browse')).toHaveLength(2);
    fake.clearLogs();
    fake.fire('MDNS_SCAN_ADD', entry());
    await flush();
    fake.fire('MDNS_SCAN_REMOVE', 'Stage Left._velconnect._tcp.local.');
    await flush();
    expect(fake.lines(3)).toEqual(['INFO Add Device: amp-12', 'INFO Update Device: amp-12', 'INFO Remove Device: amp-12']);
  });

  it.each([
    [0, ['MDNS_SCAN_REMOVE'], 'ERROR Error registering MDNS_SCAN_ADD listener cannot subscribe to MDNS_SCAN_ADD'],
    [1, ['MDNS_SCAN_ADD'], 'ERROR Error registering MDNS_SCAN_REMOVE listener cannot subscribe to MDNS_SCAN_REMOVE'],
  ])('logs failed subscription %i under its own event, and a failed browse, and ends', async (n, kept, line) => {
    fake = new NodeHost(dir);
    setHost(fake);
    fake.failSubscription = n;
    fake.onInvoke = () => Promise.reject('command mdns_browse not found');
    const store = useAppStore();
    await store.initialize();
    expect(fake.subscriptions.map((s) => s.event)).toEqual(kept);
    expect(fake.lines(4)).toEqual([line, 'ERROR Error invoking "mdns_browse": command mdns_browse not found']);
  });

  it('fails before discovery when the catalogue cannot be built', async () => {
    fake.readDirError = 'path: resources/firmware: No such file or directory';
    const store = useAppStore();
    await expect(store.initialize()).rejects.toBe('path: resources/firmware: No such file or directory');
    expect(fake.subscriptions).toEqual([]);
    expect(fake.invocations).toEqual([]);
    await flush();
    expect(fake.lines(4)).toEqual([
      'ERROR AppStore: initialization failed: cannot build the firmware catalogue: path: resources/firmware: No such file or directory',
    ]);
  });

  it('an announcement whose query fails leaves the registry unchanged', async () => {
    fake = new NodeHost(dir);
    setHost(fake);
    const store = useAppStore();
    vi.spyOn(store, 'websocketQuery').mockRejectedValue(new Error('refused'));
    void store.initialize();
    await flush();
    fake.fire('MDNS_SCAN_ADD', entry({}, { device_class: 'amp_g1', firmware_version: '' }));
    await flush();
    expect(store.devices).toEqual([]);
    expect(fake.lines(3).filter((l) => l.startsWith('ERROR'))).toEqual([]);
  });
});
