import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, type VueWrapper } from '@vue/test-utils';
import UpdatePage from './UpdatePage.vue';
import { canUpdateAll, sortRows, statusCell } from './updateTable';
import { installRecordingHost, makeDevice, mountPage, setupStore } from '../testing/viewFixtures';
import type { Device, UpdateState } from '../stores/device';
import { useBatchStore } from '../stores/batch';

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
});

function render(devices: Device[]) {
  installRecordingHost();
  const { pinia, store } = setupStore(devices);
  const batch = useBatchStore();
  batch.start = vi.fn(async () => undefined);
  wrapper = mountPage(UpdatePage, pinia);
  return { w: wrapper, store, batch };
}

const running: UpdateState = { updating: true, complete: false, result: '' };
const accepted: UpdateState = { updating: false, complete: true, result: '', success: true };
const refused: UpdateState = { updating: false, complete: true, result: 'bad image', success: false };
const uploadFailed: UpdateState = { updating: false, complete: true, result: 'FAIL: Internal App Error', success: false };
const failedEarly: UpdateState = { updating: false, complete: true, result: '' };
const sending: UpdateState = { ...running, stage: 'sending', sent: 50, total: 200 };
const processing: UpdateState = { ...running, stage: 'processing' };
const restarting: UpdateState = { ...running, stage: 'restarting', version: '1.2.0' };
const verified: UpdateState = { ...accepted, verified: true, version: '1.2.0' };
const stillOld: UpdateState = { updating: false, complete: true, success: false,
  result: 'The device still runs 1.0.0 after the update' };
const notBack: UpdateState = { updating: false, complete: true, success: false, notBack: true,
  result: 'The device has not come back since the update' };

describe('update rules', () => {
  it.each([
    // hasNewFirmware, update, status cell, counts for "Update All"
    [false, undefined, 'empty', false],
    [true, undefined, 'button', true],
    [true, null, 'button', true],
    [true, running, 'starting', false],
    [false, accepted, 'empty', false],
    [true, refused, 'warning', true],
    [true, uploadFailed, 'warning', true],
    [true, failedEarly, 'warning', true],
    [false, refused, 'warning', false],
    [true, { ...running, stage: 'sending' }, 'starting', false],
    [true, sending, 'progress', false],
    [false, processing, 'processing', false],
    [true, restarting, 'restarting', false],
    [false, verified, 'verified', false],
    [true, stillOld, 'warning', true],
    [true, notBack, 'warning', true],
  ])('newer firmware %s with update %o: %s, eligible %s', (hasNewFirmware, update, cell, eligible) => {
    const d = makeDevice({ hasNewFirmware, update: (update ?? null) as Device['update'] });
    expect(statusCell(d)).toBe(cell);
    expect(canUpdateAll([d])).toBe(eligible);
  });

  it('enables "Update All" when any device is eligible', () => {
    expect(canUpdateAll([])).toBe(false);
    expect(canUpdateAll([makeDevice(), makeDevice({ hasNewFirmware: true, update: refused })])).toBe(true);
  });

  it.each([
    // column values, ascending order
    ['addresses', ['10.0.0.10', '10.0.0.9', '9.1.1.1', '10.0.1.2'], ['9.1.1.1', '10.0.0.9', '10.0.0.10', '10.0.1.2']],
    ['versions', ['1.10.0', '1.9.0', '2.0.0', '1.9.10'], ['1.9.0', '1.9.10', '1.10.0', '2.0.0']],
    ['names', ['Amp 10', 'amp 2', 'Amp 1', 'Bühne', 'buhne 3'], ['Amp 1', 'amp 2', 'Amp 10', 'Bühne', 'buhne 3']],
    ['serials', ['SN-100', 'SN-20', 'sn-3'], ['sn-3', 'SN-20', 'SN-100']],
    ['missing values first', ['b', undefined, 'a', null, ''], [undefined, null, '', 'a', 'b']],
  ])('sorts %s naturally, the same way in every column', (_what, values, ascending) => {
    const rows = values.map((v) => ({ v }));
    expect(sortRows(rows, 'v', false).map((r) => r.v)).toEqual(ascending);
    const missing = ascending.filter((v) => !v).length;
    expect(sortRows(rows, 'v', true).map((r) => r.v)).toEqual([
      ...ascending.slice(missing).reverse(),
      ...ascending.slice(0, missing),
    ]);
  });
});

function rowTexts(w: VueWrapper): string[] {
  return w.findAll('tbody tr').map((r) => r.findAll('td')[1].text());
}

describe('UpdatePage', () => {
  it('shows the empty box and no table without devices', () => {
    const { w } = render([]);
    expect(w.find('.no-devices').text()).toBe('No amps/devices found');
    expect(w.find('table').exists()).toBe(false);
    expect(w.find('.update-all').attributes('disabled')).toBeDefined();
  });

  it('shows each row state', async () => {
    const devices = [
      makeDevice({ name: 'current', firmwareVersion: '1.0.0' }),
      makeDevice({ name: 'newer', firmwareVersion: '1.0.0', hasNewFirmware: true, updateFirmwareVersion: '1.2.0' }),
      makeDevice({ name: 'running', firmwareVersion: '1.0.0', hasNewFirmware: true, updateFirmwareVersion: '1.2.0',
        update: { ...running } }),
      makeDevice({ name: 'done', firmwareVersion: '1.2.0', update: { ...accepted } }),
      makeDevice({ name: 'failed', firmwareVersion: '1.0.0', hasNewFirmware: true, updateFirmwareVersion: '1.2.0',
        update: { ...uploadFailed } }),
    ];
    const { w, store } = render(devices);
    const rows = Object.fromEntries(
      w.findAll('tbody tr').map((r) => [r.findAll('td')[1].text(), r]),
    );

    const firmware = (name: string) => rows[name].findAll('td')[5];
    const status = (name: string) => rows[name].findAll('td')[6];

    expect(firmware('current').text()).toBe('1.0.0Up to date');
    expect(firmware('current').find('.sr-only').text()).toBe('Up to date');
    expect(firmware('newer').find('.sr-only').text()).toBe('Update available: 1.2.0');
    expect(firmware('failed').find('.sr-only').text()).toBe('Update failed: FAIL: Internal App Error');
    expect(firmware('current').find('.positive').exists()).toBe(true);
    expect(status('current').text()).toBe('');

    expect(firmware('newer').find('.negative').exists()).toBe(true);
    expect(firmware('newer').find('.opacity-03').text()).toBe('1.2.0');
    const button = status('newer').find('button');
    expect(button.text().toLowerCase()).toBe('update');
    expect(button.attributes('disabled')).toBeUndefined();
    await button.trigger('click');
    // asks on the row first, with the restart warning
    expect(store.updateFirmware).not.toHaveBeenCalled();
    expect(status('newer').find('.confirm-text').text()).toBe('The device restarts and its audio stops during the update');
    await status('newer').find('.confirm-btn').trigger('click');
    expect(store.updateFirmware).toHaveBeenCalledWith(devices[1]);
    expect(status('newer').find('.confirm-btn').exists()).toBe(false);

    expect(firmware('running').text()).toBe('1.2.0');
    expect(firmware('running').find('.icon').exists()).toBe(false);
    expect(status('running').text()).toBe('SendingCancel');
    expect(status('running').find('.q-spinner').exists()).toBe(true);
    expect(status('running').find('.update-btn').exists()).toBe(false);

    expect(firmware('done').text()).toBe('1.2.0Up to date');
    expect(firmware('done').find('.positive').exists()).toBe(true);
    expect(status('done').text()).toBe('');

    expect(firmware('failed').find('.negative').exists()).toBe(true);
    expect(status('failed').find('.update-btn').exists()).toBe(false);
    const warning = status('failed').find('.warning');
    expect(warning.exists()).toBe(true);
    await warning.trigger('pointerenter');
    await flushPromises();
    await new Promise((r) => setTimeout(r, 50));
    expect(document.body.textContent).toContain('FAIL: Internal App Error');

    // the failed row makes "Update All" available
    const all = w.find('.update-all');
    expect(all.attributes('disabled')).toBeUndefined();
  });

  it('shows the upload\'s percentage, the restart and the verified version', async () => {
    const long = `refused: ${'x'.repeat(400)}`;
    const answered = new Date(Date.now() - 42_500).toISOString();
    const { w } = render([
      makeDevice({ name: 'sending', hasNewFirmware: true, updateFirmwareVersion: '1.2.0', update: { ...sending } }),
      makeDevice({ name: 'restarting', firmwareVersion: '1.0.0', hasNewFirmware: true, updateFirmwareVersion: '1.2.0',
        update: { ...restarting, times: { started: answered, answered } } }),
      makeDevice({ name: 'verified', firmwareVersion: '1.2.0', update: { ...verified } }),
      makeDevice({ name: 'long', hasNewFirmware: true, update: { ...refused, result: long } }),
      makeDevice({ name: 'processing', hasNewFirmware: true, update: { ...processing } }),
    ]);
    const status = (name: string) =>
      w.findAll('tbody tr').find((r) => r.findAll('td')[1].text() === name)!.findAll('td')[6];
    expect(status('sending').find('.upload-progress').text()).toBe('25%');
    expect(status('restarting').text()).toBe('Restarting 0:42');
    expect(status('processing').text()).toBe('Processing imageCancel');
    expect(status('restarting').find('.q-spinner').exists()).toBe(true);
    expect(status('restarting').find('button').exists()).toBe(false);
    const firmware = w.findAll('tbody tr').find((r) => r.findAll('td')[1].text() === 'restarting')!.findAll('td')[5];
    expect(firmware.text()).toBe('1.2.0');

    const tip = async (name: string, selector: string) => {
      await status(name).find(selector).trigger('pointerenter');
      await flushPromises();
      await new Promise((r) => setTimeout(r, 50));
      const tips = [...document.querySelectorAll('.q-tooltip')];
      const text = tips.at(-1)?.textContent?.trim() ?? '';
      await status(name).find(selector).trigger('pointerleave');
      await new Promise((r) => setTimeout(r, 50));
      return text;
    };
    expect(await tip('verified', '.verified')).toBe('Verified: running 1.2.0');
    const shown = await tip('long', '.warning');
    expect(shown).toHaveLength(300);
    expect(shown.startsWith('refused: xxx')).toBe(true);
  });

  it('disables "Update All" when every device is up to date', () => {
    const { w } = render([makeDevice(), makeDevice({ update: { ...accepted } })]);
    expect(w.find('.update-all').attributes('disabled')).toBeDefined();
    expect(w.findAll('tbody button')).toHaveLength(0);
  });

  it('keeps a failed update inside the page', async () => {
    const { w, store } = render([makeDevice({ hasNewFirmware: true, updateFirmwareVersion: '2.0.0' })]);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    store.updateFirmware = vi.fn(async () => {
      throw new Error('No new firmware found');
    });
    await w.find('tbody .update-btn').trigger('click');
    await w.find('tbody .confirm-btn').trigger('click');
    await flushPromises();
    expect(error).toHaveBeenCalled();
    expect(w.find('tbody').exists()).toBe(true);
    error.mockRestore();
  });

  it('renders part of a long table, sorted and filtered over every row', async () => {
    const many = Array.from({ length: 1000 }, (_, i) =>
      makeDevice({ name: `Unit ${String(i + 1).padStart(4, '0')}`, ip: `10.0.${i >> 8}.${i & 255}` }));
    const { w } = render(many);
    const shown = rowTexts(w);
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.length).toBeLessThan(100);
    expect(shown[0]).toBe('Unit 0001');

    await w.findAll('thead th')[1].find('button').trigger('click');
    await w.findAll('thead th')[1].find('button').trigger('click');
    expect(rowTexts(w).slice(0, 2)).toEqual(['Unit 1000', 'Unit 0999']);

    await w.find('.search-field input').setValue('unit 0500');
    expect(rowTexts(w)).toEqual(['Unit 0500']);
  });

  it('filters by search and sorts by header clicks', async () => {
    const { w } = render([
      makeDevice({ name: 'b', firmwareVersion: '1.9.0' }),
      makeDevice({ name: 'a', firmwareVersion: '1.10.0' }),
      makeDevice({ name: 'c', firmwareVersion: '' }),
    ]);
    const header = () => w.findAll('thead th')[5].find('button');
    expect(header().text().toLowerCase()).toContain('firmware');
    await header().trigger('click');
    expect(rowTexts(w)).toEqual(['c', 'b', 'a']);
    await header().trigger('click');
    expect(rowTexts(w)).toEqual(['a', 'b', 'c']);
    // unsorted again: by name, not in the order of discovery
    await header().trigger('click');
    expect(rowTexts(w)).toEqual(['a', 'b', 'c']);
    await w.findAll('thead th')[1].find('button').trigger('click');
    expect(rowTexts(w)).toEqual(['a', 'b', 'c']);
    expect(w.findAll('thead th')[1].attributes('aria-sort')).toBe('ascending');

    await w.find('.search-field input').setValue('1.9');
    expect(rowTexts(w)).toEqual(['b']);
    await w.find('.search-field input').setValue('none of them');
    expect(w.findAll('tbody tr')).toHaveLength(0);
    expect(w.find('thead').exists()).toBe(true);
    expect(w.find('.no-match').text()).toBe('No device matches "none of them"');
  });
});

describe('UpdatePage: acting on updates', () => {
  const offer = (name: string, fields: Partial<Device> = {}) =>
    makeDevice({ name, firmwareVersion: '1.0.0', hasNewFirmware: true, updateFirmwareVersion: '1.2.0', ...fields });
  const settle = async () => {
    await flushPromises();
    await new Promise((r) => setTimeout(r, 50));
  };
  const dialogRows = () =>
    [...document.querySelectorAll('.update-all-dialog .candidate')].map((tr) => ({
      name: tr.querySelector('.name')!.textContent!.trim(),
      ticked: tr.querySelector('.tick')!.getAttribute('aria-checked') === 'true',
      tick: tr.querySelector('.tick') as HTMLElement,
      text: [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent!.trim()).join(' | '),
    }));
  const rowsTick = (i: number) => dialogRows()[i].tick.click();
  const dialogButton = (cls: string) => document.querySelector(`.update-all-dialog .${cls}`) as HTMLButtonElement;

  it('"Update All" asks first: search results ticked, the others not, only the ticked ones start', async () => {
    const devices = [offer('Hall A', { ip: '10.0.0.1', serial: 'SA' }), offer('Hall B'), offer('Lobby'),
      makeDevice({ name: 'Current' }), offer('Busy', { update: { ...running } })];
    const { w, batch } = render(devices);
    await w.find('.search-field input').setValue('hall');
    await w.find('.update-all').trigger('click');
    await settle();

    expect(document.querySelector('.update-all-dialog')!.textContent).toContain(
      'The devices restart and their audio stops during the update');
    // neither the up-to-date nor the running device is offered; the shown ones come first
    let rows = dialogRows();
    expect(rows.map((r) => [r.name, r.ticked])).toEqual([['Hall A', true], ['Hall B', true], ['Lobby', false]]);
    expect(rows[0].text).toBe('Hall A | 10.0.0.1 | SA | 1.0.0 → 1.2.0');
    expect(dialogButton('start').textContent!.trim()).toBe('Update 2 devices');

    rows[1].tick.click();
    await settle();
    rows = dialogRows();
    expect(rows.map((r) => r.ticked)).toEqual([true, false, false]);
    expect(dialogButton('start').textContent!.trim()).toBe('Update 1 device');
    dialogButton('start').click();
    await settle();
    expect(batch.start).toHaveBeenCalledTimes(1);
    expect(vi.mocked(batch.start).mock.calls[0][0]!.map((d) => d.name)).toEqual(['Hall A']);
    // one device: nothing to try first
    expect(vi.mocked(batch.start).mock.calls[0][1]).toEqual({ canary: false });
    expect(document.querySelector('.update-all-dialog')).toBeNull();
  });

  it('"Update All" of more than five devices tries one first by default, at most N at once as kept', async () => {
    const { w, batch } = render(['A', 'B', 'C', 'D', 'E', 'F'].map((n) => offer(`Amp ${n}`)));
    await w.find('.update-all').trigger('click');
    await settle();
    expect(document.querySelector('.update-all-dialog .canary')!.getAttribute('aria-checked')).toBe('true');
    expect(document.querySelector('.update-all-dialog .canary-note')!.textContent).toContain('Amp A is updated first');
    const select = document.querySelector('.update-all-dialog .limit-select') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['All', '20', '10', '5']);
    select.value = '5';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect(batch.maxConcurrent).toBe(5);
    // down to five ticked: the default follows, until the user chooses
    rowsTick(0);
    await settle();
    expect(document.querySelector('.update-all-dialog .canary')!.getAttribute('aria-checked')).toBe('false');
    (document.querySelector('.update-all-dialog .canary') as HTMLElement).click();
    await settle();
    dialogButton('start').click();
    await settle();
    expect(vi.mocked(batch.start).mock.calls[0][0]!.map((d) => d.name)).toEqual(['Amp B', 'Amp C', 'Amp D', 'Amp E', 'Amp F']);
    expect(vi.mocked(batch.start).mock.calls[0][1]).toEqual({ canary: true });
  });

  it('"Cancel" starts nothing, and none ticked starts nothing', async () => {
    const { w, batch } = render([offer('One'), offer('Two')]);
    await w.find('.update-all').trigger('click');
    await settle();
    expect(dialogRows().map((r) => r.ticked)).toEqual([true, true]);
    dialogButton('cancel').click();
    await settle();
    expect(document.querySelector('.update-all-dialog')).toBeNull();

    // a search that shows none of them: all offered, none ticked
    await w.find('.search-field input').setValue('nothing like it');
    await w.find('.update-all').trigger('click');
    await settle();
    expect(dialogRows().map((r) => r.ticked)).toEqual([false, false]);
    expect(dialogButton('start').disabled).toBe(true);
    dialogButton('cancel').click();
    await settle();
    expect(batch.start).not.toHaveBeenCalled();
  });

  it('shows a failure\'s reason and cause, retries that device alone, dismisses, cancels a running upload', async () => {
    const dropped = offer('Dropped', { update: { ...uploadFailed, cause: 'Empty reply from server' } });
    const sendingRow = offer('Sending', { update: { ...sending } });
    const { w, store } = render([dropped, sendingRow, offer('Other')]);
    store.cancelUpdate = vi.fn(() => true);
    const status = (name: string) =>
      w.findAll('tbody tr').find((r) => r.findAll('td')[1].text() === name)!.findAll('td')[6];

    expect(status('Dropped').find('.failure-reason').text()).toBe('FAIL: Internal App Error');
    expect(status('Dropped').find('.failure-reason').attributes('tabindex')).toBe('0');
    expect(status('Dropped').find('.failure-cause').text()).toBe('Empty reply from server');

    await status('Dropped').find('.retry-btn').trigger('click');
    expect(store.updateFirmware).toHaveBeenCalledTimes(1);
    expect(store.updateFirmware).toHaveBeenCalledWith(dropped);

    await status('Sending').find('.cancel-btn').trigger('click');
    expect(store.cancelUpdate).toHaveBeenCalledWith(sendingRow);

    await status('Dropped').find('.dismiss-btn').trigger('click');
    await settle();
    expect(status('Dropped').find('.warning').exists()).toBe(false);
    expect(status('Dropped').find('.update-btn').exists()).toBe(true);
  });

  it('sums up what needs an update and filters to it', async () => {
    const { w } = render([offer('Old'), makeDevice({ name: 'Fine' }),
      offer('Failed', { update: { ...refused } }), makeDevice({ name: 'Done', update: { ...verified } })]);
    expect(w.find('.summary').text()).toBe('2 of 4 need an update · 1 failed');
    await w.find('.needs-filter').trigger('click');
    await settle();
    expect(rowTexts(w)).toEqual(['Failed', 'Old']);
  });

  // The named device's update ends verified: it needs none any more.
  const verify = (store: ReturnType<typeof render>['store'], name: string) => {
    const record = store.devices.find((d) => d.name === name)!;
    record.update = { ...verified };
    record.hasNewFirmware = false;
    record.updateFirmwareVersion = '';
  };

  it('keeps a row in the "Needs update" view once its update succeeds, until the filter changes', async () => {
    const old = offer('Old');
    const { w, store } = render([old, offer('Other'), makeDevice({ name: 'Fine' })]);
    await w.find('.needs-filter').trigger('click');
    await settle();
    expect(rowTexts(w)).toEqual(['Old', 'Other']);
    verify(store, 'Old');
    await settle();
    expect(rowTexts(w)).toEqual(['Old', 'Other']);
    // off and on again: now it has left
    await w.find('.needs-filter').trigger('click');
    await settle();
    await w.find('.needs-filter').trigger('click');
    await settle();
    expect(rowTexts(w)).toEqual(['Other']);
  });

  it('keeps a verified row in the "Needs update" view while its job runs, and lets it go when the job ends', async () => {
    const { w, store, batch } = render([offer('Old'), offer('Other')]);
    await w.find('.needs-filter').trigger('click');
    await settle();
    batch.job = { id: 1, members: [], canary: false, maxConcurrent: 0, startedAt: Date.now(), cancelled: false,
      historyJob: 'job-1' };
    verify(store, 'Old');
    await settle();
    expect(rowTexts(w)).toEqual(['Old', 'Other']);
    batch.job.endedAt = Date.now();
    await settle();
    expect(rowTexts(w)).toEqual(['Other']);
  });
});
