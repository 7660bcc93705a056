import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, flushPromises, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { setHost } from '../bridge/host';
import { NodeHost } from '../testing/nodeHost';
import { quasarPlugin } from '../testing/viewFixtures';
import { ADDRESSES_SETTING, INTERFACES_SETTING, interfacesText, silentText, useDiscoveryStore, type NetworkStatus } from '../stores/discovery';
import { useAppStore } from '../stores/app';
import { makeDevice } from '../testing/viewFixtures';
import DiscoveryStatus from './DiscoveryStatus.vue';

const lanStatus: NetworkStatus = {
  browsing: true,
  interfaces: [
    { name: 'lo', addresses: ['127.0.0.1', '::1'], up: true, multicast: false, loopback: true, used: true },
    { name: 'eth0', addresses: ['192.168.1.5', 'fe80::1'], up: true, multicast: true, loopback: false, used: true },
    { name: 'wlan0', addresses: [], up: false, multicast: true, loopback: false, used: false },
  ],
  checks: [
    { id: 'interface', ok: true, detail: 'A network interface is up' },
    { id: 'ipv4', ok: true, detail: 'An interface has an IPv4 address' },
    { id: 'route', ok: true, detail: 'Multicast DNS (224.0.0.251) has a route' },
    { id: 'port', ok: false, detail: 'Another program holds UDP port 5353 for itself: devices are seen over IPv6 only, if at all' },
  ],
};

let fake: NodeHost;
let wrapper: VueWrapper | undefined;
/** What the host answers to mdns_rescan: a value, or an error text. */
let rescanAnswer: { error?: string } = {};
/** What each address answers to a direct query. */
let devicesAt: Record<string, string[]> = {};
/** The addresses whose web port answers, with that status; the URLs asked. */
let webAt: Record<string, number> = {};
let webAsked: string[] = [];
/** The interfaces the host browses on, as mdns_set_interfaces left them; empty: all. */
let chosen: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  fake = new NodeHost();
  setHost(fake);
  rescanAnswer = {};
  devicesAt = { '10.0.4.17': ['Far Amp._velconnect._tcp.local.'] };
  webAt = {};
  webAsked = [];
  chosen = [];
  // No request leaves the test: the web port answers as webAt says.
  fake.createHttpClient = async () => ({
    id: 1,
    request: async (req) => {
      webAsked.push(`${req.method} ${req.url}`);
      const status = webAt[new URL(req.url).hostname];
      if (status === undefined) throw new Error('Timeout was reached');
      return { url: req.url, status, ok: status < 300, headers: {}, rawHeaders: {}, data: '' };
    },
    drop: async () => {},
  });
  fake.onInvoke = (command, args) => {
    if (command === 'mdns_status') {
      const s = structuredClone(lanStatus);
      for (const i of s.interfaces) i.used = i.up && (!chosen.length || chosen.includes(i.name));
      return Promise.resolve(s);
    }
    if (command === 'mdns_set_interfaces') {
      const names = args?.interfaces as string[];
      const unknown = names.find((n) => !lanStatus.interfaces.some((i) => i.name === n));
      if (unknown) return Promise.reject(`No network interface ${unknown}`);
      chosen = [...names];
      return Promise.resolve({ interfaces: names });
    }
    if (command === 'mdns_rescan') return rescanAnswer.error ? Promise.reject(rescanAnswer.error) : Promise.resolve(null);
    if (command === 'mdns_query_address') {
      const address = String(args?.address);
      // A range as the host expands it: the last number only.
      const range = /^(\d+\.\d+\.\d+\.)(\d+)-(\d+)$/.exec(address);
      const asked = range
        ? Array.from({ length: Number(range[3]) - Number(range[2]) + 1 }, (_, i) => `${range[1]}${Number(range[2]) + i}`)
        : [address];
      const answered = asked.filter((a) => devicesAt[a]).map((a) => ({ address: a, names: devicesAt[a] }));
      if (!answered.length) return Promise.reject(`No device at ${address} answered`);
      const names = [...new Set(answered.flatMap((a) => a.names))];
      const silent = asked.filter((a) => !devicesAt[a]);
      return Promise.resolve({ address, kind: range ? 'range' : 'address', names, answered, silent });
    }
    return new Promise(() => {}); // mdns_browse stays open while it browses
  };
  setActivePinia(createPinia());
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.useRealTimers();
});

function render(found: number) {
  wrapper = mount(DiscoveryStatus, { props: { found }, global: { plugins: [quasarPlugin as never] } });
  return wrapper;
}

const commands = () => fake.invocations.map((i) => i.command).filter((c) => c.startsWith('mdns_'));

describe('discovery status', () => {
  it('names the network interfaces in use, else loopback, else none', () => {
    expect(interfacesText(lanStatus)).toBe('eth0 (192.168.1.5)');
    const loOnly = { ...lanStatus, interfaces: lanStatus.interfaces.filter((i) => i.loopback) };
    expect(interfacesText(loOnly)).toBe('lo (127.0.0.1)');
    expect(interfacesText({ ...lanStatus, interfaces: [] })).toBe('no network interface');
    expect(interfacesText(null)).toBe('no network interface');
  });

  it('looks for the first seconds, then says what to check with the results of the checks', async () => {
    const d = useDiscoveryStore();
    d.browseStarted('main');
    const w = render(0);
    await flushPromises();
    expect(w.find('.looking').text()).toBe('Looking for devices on eth0 (192.168.1.5)…');
    expect(w.find('.q-spinner').exists()).toBe(true);
    expect(w.find('.help').exists()).toBe(false);

    await vi.advanceTimersByTimeAsync(d.lookingSeconds * 1000);
    await flushPromises();
    expect(w.find('.looking').exists()).toBe(false);
    expect(w.find('.counts').text()).toBe('Nothing found on eth0 (192.168.1.5)');
    expect(w.find('.hints').text()).toContain('UDP port 5353');
    expect(w.find('.hints').text()).toContain('the interface in use: eth0 (192.168.1.5)');
    expect(w.findAll('.check.problem').map((c) => c.text())).toEqual([
      '✗ Another program holds UDP port 5353 for itself: devices are seen over IPv6 only, if at all',
    ]);
    expect(w.findAll('.check.ok')).toHaveLength(3);
    // Asked at the start and once the first seconds are over.
    expect(commands().filter((c) => c === 'mdns_status')).toHaveLength(2);
  });

  it('shows counts without advice once devices are found', async () => {
    const d = useDiscoveryStore();
    await d.refreshStatus();
    const w = render(3);
    expect(w.find('.counts').text()).toBe('3 devices found on eth0 (192.168.1.5)');
    expect(w.find('.help').exists()).toBe(false);
    await w.setProps({ found: 1 });
    expect(w.find('.counts').text()).toBe('1 device found on eth0 (192.168.1.5)');
  });

  it('says when the network cannot be checked', async () => {
    fake.onInvoke = () => Promise.reject('command mdns_status not found');
    await useDiscoveryStore().refreshStatus();
    const w = render(0);
    expect(w.find('.checks.problem').text()).toBe('The network could not be checked: command mdns_status not found');
    expect(w.find('.counts').text()).toBe('Nothing found');
  });

  it('rescans the running browse, or starts one when none runs', async () => {
    const w = render(0);
    await w.find('.rescan').trigger('click');
    await flushPromises();
    expect(commands()).toEqual(['mdns_rescan', 'mdns_status']);
    expect(useDiscoveryStore().looking).toBe(true);

    fake.invocations.length = 0;
    rescanAnswer = { error: 'No browse is running' };
    await w.find('.rescan').trigger('click');
    await flushPromises();
    expect(commands()).toEqual(['mdns_rescan', 'mdns_status', 'mdns_browse']);
    expect(fake.invocations[2].args).toEqual({ window: { label: 'main' } });
    expect(fake.logs.some((l) => l.message.includes('Rescan failed'))).toBe(false);
  });

  it('looks on the interface chosen, keeps the choice across restarts, and says when the host refuses it', async () => {
    const d = useDiscoveryStore();
    d.browseStarted('main');
    const w = render(0);
    await flushPromises();
    const select = () => w.find<HTMLSelectElement>('select.interfaces-select');
    const options = () => select().findAll('option').map((o) => o.text());
    expect(options()).toEqual(['All interfaces', 'lo', 'eth0', 'wlan0']);
    expect(select().element.value).toBe('0');

    await select().setValue('1');
    await flushPromises();
    expect(fake.invocations.filter((i) => i.command === 'mdns_set_interfaces').map((i) => i.args)).toEqual([{ interfaces: ['lo'] }]);
    expect(fake.settings[INTERFACES_SETTING]).toEqual(['lo']);
    expect(w.find('.looking').text()).toBe('Looking for devices on lo (127.0.0.1)…');
    await vi.advanceTimersByTimeAsync(d.lookingSeconds * 1000);
    expect(w.find('.counts').text()).toBe('Nothing found on lo (127.0.0.1)');

    // A new start shows the kept choice; the host applied it itself before the page ran.
    wrapper?.unmount();
    setActivePinia(createPinia());
    fake.invocations.length = 0;
    useDiscoveryStore().browseStarted('main');
    const again = render(0);
    await flushPromises();
    expect(again.find<HTMLSelectElement>('select.interfaces-select').element.value).toBe('1');
    expect(commands()).not.toContain('mdns_set_interfaces');

    // The host names what it refused; the kept choice stays as it was.
    lanStatus.interfaces.push({ name: 'usb0', addresses: [], up: false, multicast: true, loopback: false, used: false });
    await useDiscoveryStore().refreshStatus();
    lanStatus.interfaces.pop(); // unplugged meanwhile
    await again.find('select.interfaces-select').setValue('4');
    await flushPromises();
    expect(again.find('.interfaces-error').text()).toBe('No network interface usb0');
    expect(fake.settings[INTERFACES_SETTING]).toEqual(['lo']);

    await again.find('select.interfaces-select').setValue('0');
    await flushPromises();
    expect(fake.settings[INTERFACES_SETTING]).toEqual([]);
    expect(again.find('.interfaces-error').exists()).toBe(false);
    expect(again.find('.looking').text()).toBe('Looking for devices on eth0 (192.168.1.5)…');
  });

  it('adds a device by address, keeps it across restarts, and removes it with its devices', async () => {
    const w = render(0);
    await w.find('.address-input input').setValue('10.0.4.99');
    await w.find('form.add-address').trigger('submit');
    await flushPromises();
    expect(w.find('.add-address').text()).toContain('No device at 10.0.4.99 answered');
    expect(fake.settings[ADDRESSES_SETTING]).toBeUndefined();

    await w.find('.address-input input').setValue(' 10.0.4.17 ');
    await w.find('form.add-address').trigger('submit');
    await flushPromises();
    expect(w.find('.add-address').text()).not.toContain('answered');
    expect(w.findAll('.added-address').map((a) => a.text())).toEqual(['10.0.4.17 (added by address, 1 device)Remove']);
    expect(fake.settings[ADDRESSES_SETTING]).toEqual(['10.0.4.17']);

    // A new start asks the kept address again.
    setActivePinia(createPinia());
    fake.invocations.length = 0;
    const again = useDiscoveryStore();
    again.browseStarted('main');
    await flushPromises();
    expect(again.addresses).toEqual(['10.0.4.17']);
    expect(fake.invocations.filter((i) => i.command === 'mdns_query_address').map((i) => i.args)).toEqual([
      { address: '10.0.4.17' },
    ]);

    // Removing forgets the address and the devices it answered with.
    const app = useAppStore();
    app.devices.push(makeDevice({ service: 'Far Amp._velconnect._tcp.local.' }), makeDevice({ service: 'Near._velconnect._tcp.local.' }));
    await again.removeAddress('10.0.4.17');
    expect(app.devices.map((d) => d.service)).toEqual(['Near._velconnect._tcp.local.']);
    expect(fake.settings[ADDRESSES_SETTING]).toEqual([]);
  });

  it('adds a range: keeps each address that answered and names the others in one line', async () => {
    devicesAt = {
      '10.0.4.10': ['A._velconnect._tcp.local.'],
      '10.0.4.12': ['B._velconnect._tcp.local.', 'C._velconnect._tcp.local.'],
    };
    const w = render(0);
    await w.find('.address-input input').setValue('10.0.4.10-20');
    await w.find('form.add-address').trigger('submit');
    await flushPromises();
    expect(w.find('.add-report').text()).toBe('No device at 10.0.4.11, 10.0.4.13, 10.0.4.14 and 6 more addresses answered');
    expect(w.findAll('.added-address').map((a) => a.text())).toEqual([
      '10.0.4.10 (added by address, 1 device)Remove',
      '10.0.4.12 (added by address, 2 devices)Remove',
    ]);
    expect(fake.settings[ADDRESSES_SETTING]).toEqual(['10.0.4.10', '10.0.4.12']);

    // A range where nothing answers is kept nowhere.
    await w.find('.address-input input').setValue('10.0.4.30-40');
    await w.find('form.add-address').trigger('submit');
    await flushPromises();
    expect(w.find('.add-address').text()).toContain('No device at 10.0.4.30-40 answered');
    expect(w.find('.add-report').exists()).toBe(false);
    expect(fake.settings[ADDRESSES_SETTING]).toEqual(['10.0.4.10', '10.0.4.12']);
  });

  it('names up to five silent addresses, then counts the rest', () => {
    expect(silentText(['10.0.4.11'])).toBe('No device at 10.0.4.11 answered');
    expect(silentText(['a', 'b', 'c', 'd', 'e'])).toBe('No device at a, b, c, d, e answered');
    expect(silentText(['a', 'b', 'c', 'd', 'e', 'f'])).toBe('No device at a, b, c and 3 more addresses answered');
  });

  it('lists an address that answers only on its web port as "web page only": its page opens, nothing to update', async () => {
    webAt = { '10.0.4.50': 401 };
    const w = render(0);
    for (const text of ['10.0.4.50', '10.0.4.99', '10.0.4.40-45']) {
      await w.find('.address-input input').setValue(text);
      await w.find('form.add-address').trigger('submit');
      await flushPromises();
    }
    // Only the single addresses without service records are asked at their web port.
    expect(webAsked).toEqual(['HEAD http://10.0.4.50/', 'HEAD http://10.0.4.99/']);
    expect(w.find('.add-address').text()).toContain('No device at 10.0.4.40-45 answered');
    expect(w.findAll('.added-address').map((a) => a.text())).toEqual([
      '10.0.4.50 (added by address, web page only)Open pageRemove',
    ]);
    expect(fake.settings[ADDRESSES_SETTING]).toEqual(['10.0.4.50']);
    const app = useAppStore();
    expect(app.devices).toEqual([]);
    await w.find('.open-page').trigger('click');
    expect(app.link).toBe('http://10.0.4.50/');

    // Kept: a new start asks again, and the device now gives its records.
    setActivePinia(createPinia());
    devicesAt['10.0.4.50'] = ['Late._velconnect._tcp.local.'];
    const again = useDiscoveryStore();
    again.browseStarted('main');
    await flushPromises();
    expect(again.webPages).toEqual([]);
    expect(again.foundBy['10.0.4.50']).toEqual(['Late._velconnect._tcp.local.']);
  });
});
