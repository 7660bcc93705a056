import { afterEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { mount, type VueWrapper } from '@vue/test-utils';
import { QMenu } from 'quasar';
import ControlPage from './ControlPage.vue';
import DeviceItem from '../components/DeviceItem.vue';
import UpdateAllDialog from '../components/UpdateAllDialog.vue';
import { installRecordingHost, makeDevice, mountPage, quasarPlugin, setupStore } from '../testing/viewFixtures';

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
});

function render(devices = [makeDevice()]) {
  installRecordingHost();
  const { pinia, store } = setupStore(devices);
  wrapper = mountPage(ControlPage, pinia);
  return { w: wrapper, store };
}

function groupLabels(w: VueWrapper): string[] {
  return w.findAll('.group-label').map((l) => l.text());
}

// The groups stay mounted (hidden) while a search shows its results.
function cards(w: VueWrapper) {
  return w.findAllComponents(DeviceItem).filter((c) => c.isVisible());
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
    expect(w.find('.no-connection span').text()).toBe('No connection');
    expect(w.find('.no-connection-hint').text()).toBe('Choose an amplifier on the left to show its page');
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
    expect(cardNames(w)).toEqual(['One', 'Three', 'Two']);
    await cards(w)[2].trigger('click');
    expect(cards(w).map((c) => c.classes().includes('active'))).toEqual([true, false, true]);
  });

  it('searches, hides the groups, and clears with the icon', async () => {
    const { w } = render([
      makeDevice({ name: 'Wall', model_id: 10003, ip: '192.0.2.1' }),
      makeDevice({ name: 'Amp', model_id: 1, ip: '192.0.2.2' }),
      makeDevice({ name: 'Other', model_id: 1, ip: '198.51.100.1' }),
    ]);
    await type(w, '192.0.2.');
    expect(cardNames(w)).toEqual(['Amp', 'Wall']);
    expect(w.find('.groups').isVisible()).toBe(false);

    // the icon clears the text and brings the groups back
    await w.find('.search-icon').trigger('click');
    expect((w.find('.search-field input').element as HTMLInputElement).value).toBe('');
    expect(groupLabels(w)).toEqual(['amps (2)', 'devices (1)']);

    expect(w.find('.no-match').exists()).toBe(false);
    // no match says so above the complete groups
    await type(w, 'nothing like it');
    expect(w.find('.no-match').text()).toBe('No device matches "nothing like it"');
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
    const { w } = render([
      makeDevice({ name: 'A', hasNewFirmware: true, updateFirmwareVersion: '2.1.0' }),
      makeDevice({ name: 'B', hasNewFirmware: false }),
    ]);
    const [newer, current] = cards(w);
    expect(newer.find('.status-icon').classes()).toContain('negative');
    expect(current.find('.status-icon').classes()).toContain('positive');
    // the icons' meaning in words, for screen readers
    expect(newer.find('.firmware .sr-only').text()).toBe('Update available: 2.1.0');
    expect(current.find('.firmware .sr-only').text()).toBe('Up to date');
  });

  it('keeps each group\'s open state through a search, and shows an emptied group open', async () => {
    const amp = makeDevice({ name: 'Amp', model_id: 1 });
    const panel = makeDevice({ name: 'Panel', model_id: 10001 });
    const { w, store } = render([amp, panel]);
    const header = (key: string) => w.find(`.group.${key} .q-item`);
    const isOpen = (key: string) => header(key).attributes('aria-expanded') === 'true';

    await header('amps').trigger('click');
    expect([isOpen('amps'), isOpen('devices')]).toEqual([false, true]);
    await type(w, 'panel');
    await type(w, '');
    expect([isOpen('amps'), isOpen('devices')]).toEqual([false, true]);

    // the collapsed group loses its last device: open, with its box
    store.devices = [panel];
    await nextTick();
    expect(isOpen('amps')).toBe(true);
    expect(w.find('.group.amps .empty-box').text()).toBe('no amps found');
    // and the user's choice holds again once a device is back
    store.devices = [amp, panel];
    await nextTick();
    expect(isOpen('amps')).toBe(false);
  });

  it('orders cards by name, then address, whatever the discovery order', () => {
    const { w } = render([
      makeDevice({ name: 'amp 10', ip: '10.0.0.1' }),
      makeDevice({ name: 'Amp 2', ip: '10.0.0.20' }),
      makeDevice({ name: 'Amp 2', ip: '10.0.0.3' }),
      makeDevice({ name: 'Bar', ip: '10.0.0.2' }),
    ]);
    expect(cards(w).map((c) => `${c.props('name')}@${c.props('ip')}`)).toEqual([
      'Amp 2@10.0.0.3',
      'Amp 2@10.0.0.20',
      'amp 10@10.0.0.1',
      'Bar@10.0.0.2',
    ]);
  });

  it('shows the serial and finds a device by it', async () => {
    const { w } = render([makeDevice({ name: 'Rack 4', serial: 'SN-7731' }), makeDevice({ name: 'Rack 5', serial: 'SN-9' })]);
    expect(cards(w)[0].find('.serial').text()).toBe('S/N SN-7731');
    await type(w, 'sn-77');
    expect(cardNames(w)).toEqual(['Rack 4']);
  });

  it('counts the hidden devices of other vendors under the groups', async () => {
    const { w, store } = render([makeDevice(), makeDevice({ vendor_id: 7 })]);
    expect(w.find('.other-vendors').text()).toBe('1 device of other vendors hidden');
    store.devices.push(makeDevice({ vendor_id: 8 }));
    await nextTick();
    expect(w.find('.other-vendors').text()).toBe('2 devices of other vendors hidden');
    expect(cardNames(w)).toHaveLength(1);
    store.devices = [makeDevice()];
    await nextTick();
    expect(w.find('.other-vendors').exists()).toBe(false);
  });

  it('works by keyboard: cards are buttons, the clear icon and the group headers are named', async () => {
    const { w, store } = render([
      makeDevice({ name: 'Amp', ip: '192.0.2.5' }),
      makeDevice({ name: 'Panel', model_id: 10001 }),
    ]);
    const [amp, panel] = [cards(w)[0], cards(w)[1]];
    expect([amp.attributes('role'), amp.attributes('tabindex')]).toEqual(['button', '0']);
    expect([panel.attributes('role'), panel.attributes('tabindex')]).toEqual([undefined, undefined]);
    expect(w.findAll('.group .q-item').map((h) => h.attributes('aria-label'))).toEqual(['amps (1)', 'devices (1)']);

    await panel.trigger('keydown', { key: 'Enter' });
    expect(store.link).toBeNull();
    await amp.trigger('keydown', { key: ' ' });
    expect(store.link).toBe('http://192.0.2.5/');
    store.link = null;
    await amp.trigger('keydown', { key: 'Enter' });
    expect(store.link).toBe('http://192.0.2.5/');

    // the search icon is no control until there is text to clear
    expect(w.find('.search-icon').attributes('tabindex')).toBeUndefined();
    await type(w, 'amp');
    const clear = w.find('.search-icon');
    expect([clear.attributes('tabindex'), clear.attributes('aria-label')]).toEqual(['0', 'Clear search']);
    await clear.trigger('keydown', { key: 'Enter' });
    expect((w.find('.search-field input').element as HTMLInputElement).value).toBe('');
  });

  it('copies a card\'s IP address from its context menu', async () => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    try {
      const { w } = render([makeDevice({ name: 'Panel', model_id: 10001, ip: 'fd00::7' })]);
      await cards(w)[0].trigger('contextmenu');
      await nextTick();
      const item = document.querySelector<HTMLElement>('.copy-ip');
      expect(item?.textContent?.trim()).toBe('Copy IP address');
      item!.click();
      await vi.waitFor(() => expect(writeText).toHaveBeenCalledWith('fd00::7'));
    } finally {
      vi.unstubAllGlobals();
    }
  });

  describe('device frame', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('is titled with the device\'s name', async () => {
      const { w, store } = render([makeDevice({ name: 'Stage Left', ip: '192.0.2.7' })]);
      expect(w.find('iframe').attributes('title')).toBe('No device page');
      store.link = 'http://192.0.2.7/';
      await nextTick();
      expect(w.find('iframe').attributes('title')).toBe('Stage Left');
    });

    it('says when the device page does not load within 10 s, and tries again', async () => {
      vi.useFakeTimers();
      const { w, store } = render([makeDevice({ ip: '192.0.2.8' })]);
      // a device that never answers: the frame's load never comes
      let silent = true;
      w.element.addEventListener('load', (e: Event) => silent && e.stopPropagation(), true);
      store.link = 'http://192.0.2.8/';
      await nextTick();
      await vi.advanceTimersByTimeAsync(9_900);
      expect(w.find('.frame-failed').exists()).toBe(false);
      await vi.advanceTimersByTimeAsync(200);
      expect(w.find('.frame-failed-text').text()).toBe('The device page at http://192.0.2.8/ does not answer');
      const before = w.find('iframe').element;

      await w.find('.try-again').trigger('click');
      expect(w.find('.frame-failed').exists()).toBe(false);
      // a fresh frame loads the page again
      expect(w.find('iframe').element).not.toBe(before);
      expect(w.find('iframe').attributes('src')).toBe('http://192.0.2.8/');
      silent = false;
      await vi.advanceTimersByTimeAsync(5_000);
      await w.find('iframe').trigger('load');
      await vi.advanceTimersByTimeAsync(10_000);
      expect(w.find('.frame-failed').exists()).toBe(false);
    });
  });

  // A host with a device view of its own: the page places it over the frame's box.
  describe('device view', () => {
    function renderWithView(devices = [makeDevice({ name: 'Stage Left', ip: '192.0.2.7' })]) {
      const fake = installRecordingHost() as ReturnType<typeof installRecordingHost> & Record<string, unknown>;
      const view = {
        showDeviceView: vi.fn(async () => undefined),
        hideDeviceView: vi.fn(async () => undefined),
        focusDeviceView: vi.fn(async () => true),
      };
      Object.assign(fake, view);
      const { pinia, store } = setupStore(devices);
      wrapper = mountPage(ControlPage, pinia);
      return { w: wrapper, store, view, fake };
    }
    const box = { left: 316, top: 82, width: 902, height: 602, right: 1218, bottom: 684, x: 316, y: 82 };
    afterEach(() => {
      vi.restoreAllMocks();
      vi.useRealTimers();
    });

    it('places the view inside the box, follows the link, and hides it when there is nothing to show', async () => {
      vi.useFakeTimers();
      vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ ...box, toJSON: () => box } as DOMRect);
      const { w, store, view, fake } = renderWithView();
      await nextTick();
      expect(w.find('iframe').exists()).toBe(false);
      expect(w.find('.device-frame').attributes('title')).toBe('No device page');
      expect(view.showDeviceView).not.toHaveBeenCalled();
      expect(view.hideDeviceView).toHaveBeenCalled();

      store.link = 'http://192.0.2.7/';
      await nextTick();
      await nextTick();
      expect(view.showDeviceView).toHaveBeenLastCalledWith(
        { url: 'http://192.0.2.7/', title: 'Stage Left', x: 317, y: 83, width: 900, height: 600, reload: false });
      expect(w.find('.device-frame').attributes('data-src')).toBe('http://192.0.2.7/');

      // no load within 10 s: the message instead of the view; "Try again" loads afresh
      view.hideDeviceView.mockClear();
      await vi.advanceTimersByTimeAsync(10_100);
      expect(w.find('.frame-failed-text').text()).toBe('The device page at http://192.0.2.7/ does not answer');
      expect(view.hideDeviceView).toHaveBeenCalled();
      await w.find('.try-again').trigger('click');
      await nextTick();
      await nextTick();
      expect(view.showDeviceView).toHaveBeenLastCalledWith(expect.objectContaining({ url: 'http://192.0.2.7/', reload: true }));

      // the host says it loaded: no message after the watch
      fake.listeners.get('device-view://loaded')!({ payload: { url: 'http://192.0.2.7/' } });
      await vi.advanceTimersByTimeAsync(11_000);
      expect(w.find('.frame-failed').exists()).toBe(false);
      // an older page's load does not count for the current one
      store.link = 'http://192.0.2.9/';
      await nextTick();
      fake.listeners.get('device-view://loaded')!({ payload: { url: 'http://192.0.2.7/' } });
      await vi.advanceTimersByTimeAsync(10_100);
      expect(w.find('.frame-failed').exists()).toBe(true);

      view.hideDeviceView.mockClear();
      w.unmount();
      wrapper = undefined;
      expect(view.hideDeviceView).toHaveBeenCalled();
    });

    it('steps the view aside while a menu or dialog would show over it, and back when it goes', async () => {
      // the menu's content holds the card's menu list; everything else measures as the box
      let menuRect = { left: 100, top: 300, width: 150, height: 80 };
      vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
        const r = this.querySelector(':scope > .card-menu') ? menuRect : box;
        const { left, top, width, height } = r;
        return { left, top, width, height, x: left, y: top, right: left + width, bottom: top + height, toJSON: () => r } as DOMRect;
      }) as never;
      const { w, store, view } = renderWithView();
      store.link = 'http://192.0.2.7/';
      await nextTick();
      await nextTick();
      const last = () => (view.showDeviceView.mock.lastCall as unknown as [{ covered?: boolean }])[0];
      expect(last().covered).toBeUndefined();
      view.hideDeviceView.mockClear();

      // a card's context menu beside the frame leaves it alone; moved over the frame, it covers it
      await cards(w)[0].trigger('contextmenu');
      const content = await vi.waitFor(() => {
        const el = document.querySelector('.card-menu')?.parentElement;
        expect(el).toBeTruthy();
        return el!;
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      expect(last().covered).toBeUndefined();
      menuRect = { left: 250, top: 300, width: 150, height: 80 };
      content.setAttribute('style', 'left: 250px');
      await vi.waitFor(() => expect(last()).toEqual(expect.objectContaining({ url: 'http://192.0.2.7/', covered: true })));
      // kept loaded: not unloaded as when there is nothing to show
      expect(view.hideDeviceView).not.toHaveBeenCalled();

      w.findComponent(QMenu).vm.hide();
      await vi.waitFor(() => expect(last().covered).toBeUndefined());

      // a dialog's backdrop covers the whole window
      const dialog = mount(UpdateAllDialog, {
        props: { modelValue: false, candidates: [], shown: null, maxConcurrent: 0 },
        global: { plugins: [quasarPlugin as never] },
        attachTo: document.body,
      });
      await dialog.setProps({ modelValue: true });
      await vi.waitFor(() => expect(last().covered).toBe(true));
      await dialog.setProps({ modelValue: false });
      await vi.waitFor(() => expect(last().covered).toBeUndefined());
      dialog.unmount();
    });

    it('hands the keyboard on to the view when Tab reaches the box, not when the window gets it back', async () => {
      const { w, store, view } = renderWithView();
      store.link = 'http://192.0.2.7/';
      await nextTick();
      const el = w.find('.device-frame').element as HTMLElement;
      expect(el.tabIndex).toBe(0);
      el.dispatchEvent(new FocusEvent('focus', { relatedTarget: null }));
      expect(view.focusDeviceView).not.toHaveBeenCalled();
      el.dispatchEvent(new FocusEvent('focus', { relatedTarget: document.body }));
      expect(view.focusDeviceView).toHaveBeenLastCalledWith(true);
      // from an element after it: backward, onto the device page's last control
      const after = document.createElement('button');
      document.body.appendChild(after);
      el.dispatchEvent(new FocusEvent('focus', { relatedTarget: after }));
      expect(view.focusDeviceView).toHaveBeenLastCalledWith(false);
      after.remove();
    });
  });
});
