import { afterEach, describe, expect, it } from 'vitest';
import { mount, flushPromises, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { setHost } from '../bridge/host';
import { NodeHost } from '../testing/nodeHost';
import { makeDevice, quasarPlugin } from '../testing/viewFixtures';
import { useDiscoveryStore } from '../stores/discovery';
import type { Device } from '../stores/device';
import DeviceItem from './DeviceItem.vue';

let wrappers: VueWrapper[] = [];
afterEach(() => {
  for (const w of wrappers) w.unmount();
  wrappers = [];
});

function card(device: Device) {
  const w = mount(DeviceItem, { props: { ...device }, global: { plugins: [quasarPlugin as never] } });
  wrappers.push(w);
  return w;
}

describe('device card', () => {
  it('marks a device listed by an added address, until the address is removed', async () => {
    const fake = new NodeHost();
    setHost(fake);
    fake.onInvoke = (command, args) =>
      command === 'mdns_query_address' && args?.address === 'far-amp.venue'
        ? Promise.resolve({ address: 'far-amp.venue', kind: 'name', names: ['Far._velconnect._tcp.local.'] })
        : Promise.reject('unexpected');
    setActivePinia(createPinia());
    const far = card(makeDevice({ service: 'Far._velconnect._tcp.local.', serial: 'F1' }));
    const near = card(makeDevice({ service: 'Near._velconnect._tcp.local.' }));
    expect(far.find('.by-address').exists()).toBe(false);

    const d = useDiscoveryStore();
    expect(await d.addAddress('far-amp.venue')).toBe(true);
    await flushPromises();
    expect(far.find('.by-address').text()).toBe('added by address');
    expect(near.find('.by-address').exists()).toBe(false);

    await d.removeAddress('far-amp.venue');
    await flushPromises();
    expect(far.find('.by-address').exists()).toBe(false);
  });
});
