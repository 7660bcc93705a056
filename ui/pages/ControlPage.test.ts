import { afterEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import type { VueWrapper } from '@vue/test-utils';
import ControlPage from './ControlPage.vue';
import DeviceItem from '../components/DeviceItem.vue';
import { installFakeHost, makeDevice, mountPage, setupStore } from '../components/testing';

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
});

function render(devices = [makeDevice()]) {
  installFakeHost();
  const { pinia, store } = setupStore(devices);
  wrapper = mountPage(ControlPage, pinia);
  return { w: wrapper, store };
}

function groupLabels(w: VueWrapper): string[] {
  return w.findAll('.group-label').map((l) => l.text());
}

function cards(w: VueWrapper) {
  return w.findAllComponents(DeviceItem);
}

function cardNames(w: VueWrapper): string[] {
  return cards(w).map((c) => c.find('.bold').text());
}

async function type(w: VueWrapper, text: string) {
  await w.find('.search-field input').setValue(text);
}

describe('ControlPage', () => {
  it('shows empty, disabled groups and no connection without devices', () => {
    const { w } = render([]);
    expect(groupLabels(w)).toEqual(['amps (0)', 'devices (0)']);
    expect(w.findAll('.group .q-item.disabled')).toHaveLength(2);
    expect(w.findAll('.empty-box').map((b) => b.text())).toEqual(['no amps found', 'no devices found']);
    expect(w.find('.no-connection').text()).toBe('No connection');
    expect(w.find('iframe').attributes('src')).toBe('about:blank');
  });

  it('groups at 10000 and selects up to 10000', async () => {
    const amp = makeDevice({ name: 'A', model_id: -1, ip: '192.0.2.1' });
    const edge = makeDevice({ name: 'E', model_id: 10000, ip: '192.0.2.2' });
    const panel = makeDevice({ name: 'P', model_id: 10001, ip: '192.0.2.3' });
    const { w, store } = render([amp, edge, panel]);
    expect(groupLabels(w)).toEqual(['amps (1)', 'devices (2)']);
    const [a, e, p] = cards(w);
    expect(a.find('.amp-pictogram').exists()).toBe(true);
    expect(e.find('.amp-pictogram').exists()).toBe(true);
    expect(p.find('.dark-panel-pictogram').exists()).toBe(true);

    await p.trigger('click');
    expect(store.link).toBeNull();
    expect(p.classes()).toContain('inert');

    await e.trigger('click');
    expect(store.link).toBe('http://192.0.2.2/');
    await nextTick();
    expect(e.classes()).toContain('active');
    expect(w.find('.no-connection').exists()).toBe(false);
    expect(w.find('iframe').attributes('src')).toBe('http://192.0.2.2/');

    // a second pick moves the band and the frame
    await a.trigger('click');
    expect(e.classes()).not.toContain('active');
    expect(a.classes()).toContain('active');
    expect(w.find('iframe').attributes('src')).toBe('http://192.0.2.1/');
  });

  it('marks both cards with the same ip active', async () => {
    const one = makeDevice({ name: 'One', ip: '192.0.2.9', host: 'a.local.' });
    const two = makeDevice({ name: 'Two', ip: '192.0.2.9', host: 'b.local.' });
    const other = makeDevice({ name: 'Three', ip: '192.0.2.90' });
    const { w } = render([one, two, other]);
    await cards(w)[1].trigger('click');
    expect(cards(w).map((c) => c.classes().includes('active'))).toEqual([true, true, false]);
  });

  it('searches, hides the groups, and clears with the icon', async () => {
    const { w } = render([
      makeDevice({ name: 'Wall', model_id: 10003, ip: '192.0.2.1' }),
      makeDevice({ name: 'Amp', model_id: 1, ip: '192.0.2.2' }),
      makeDevice({ name: 'Other', model_id: 1, ip: '198.51.100.1' }),
    ]);
    await type(w, '192.0.2.');
    expect(cardNames(w)).toEqual(['Amp', 'Wall']);
    expect(w.find('.groups').exists()).toBe(false);

    // the icon clears the text and brings the groups back
    await w.find('.search-icon').trigger('click');
    expect((w.find('.search-field input').element as HTMLInputElement).value).toBe('');
    expect(groupLabels(w)).toEqual(['amps (2)', 'devices (1)']);

    // no match shows the complete groups
    await type(w, 'nothing like it');
    expect(groupLabels(w)).toEqual(['amps (2)', 'devices (1)']);
    expect(cards(w)).toHaveLength(3);
  });

  it('renders only part of a long list, counts every device and finds any of them', async () => {
    const many = Array.from({ length: 1000 }, (_, i) =>
      makeDevice({ name: `Unit ${i + 1}`, model_id: i < 990 ? 1 : 10001, ip: `10.0.${i >> 8}.${i & 255}` }));
    const { w, store } = render(many);
    expect(groupLabels(w)).toEqual(['amps (990)', 'devices (10)']);
    const shown = cardNames(w);
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.length).toBeLessThan(100);
    expect(shown.slice(0, 3)).toEqual(['Unit 1', 'Unit 2', 'Unit 3']);

    await type(w, 'unit 999');
    expect(cardNames(w)).toEqual(['Unit 999']);
    await type(w, 'unit 99');
    expect(cardNames(w).slice(0, 2)).toEqual(['Unit 99', 'Unit 990']);
    expect(cardNames(w).length).toBeLessThan(100);

    // a device found later is counted at once
    await type(w, '');
    store.devices.push(makeDevice({ name: 'Late', model_id: 1 }));
    await nextTick();
    expect(groupLabels(w)).toEqual(['amps (991)', 'devices (10)']);
    await type(w, 'late');
    expect(cardNames(w)).toEqual(['Late']);
  });

  it('renders device fields as text, never as markup', () => {
    const { w } = render([makeDevice({ name: '<img src=x onerror=alert(1)>', model: '<b>m</b>' })]);
    const card = cards(w)[0];
    expect(card.find('img').exists()).toBe(false);
    expect(card.text()).toContain('<img src=x onerror=alert(1)>');
    expect(card.text()).toContain('<b>m</b>');
  });

  it('shows the firmware state on the card', () => {
    const { w } = render([makeDevice({ hasNewFirmware: true }), makeDevice({ hasNewFirmware: false })]);
    const [newer, current] = cards(w);
    expect(newer.find('.status-icon').classes()).toContain('negative');
    expect(current.find('.status-icon').classes()).toContain('positive');
  });
});
