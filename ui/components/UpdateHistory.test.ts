import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, type VueWrapper } from '@vue/test-utils';
import UpdateHistory from './UpdateHistory.vue';
import { installRecordingHost, mountPage, setupStore } from '../testing/viewFixtures';
import { MemoryHistory } from '../testing/memoryHistory';

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
});

const row = (id: string, job: string, name: string, outcome: string, reason = '', cause = '') => ({
  id, job, job_kind: 'all', seq: 1, name, ip: '10.0.0.1', host: `${name}.local.`, model: 'HM 8', serial: `S-${name}`,
  firmware_before: '2.0.0', firmware_after: outcome === 'verified' ? '2.1.0' : '', version: '2.1.0', outcome, reason,
  cause, note: '', started: '2026-12-17T20:00:00+01:00', uploaded: '', finished: '2026-12-17T20:01:00+01:00',
});

describe('UpdateHistory', () => {
  it('lists the kept jobs with their counts, shows a job\'s rows, and clears only on the second press', async () => {
    const history = new MemoryHistory();
    for (const r of [
      row('a', 'j1', 'Hall A', 'verified'),
      row('b', 'j1', 'Hall B', 'failed', 'FAIL: Internal App Error', 'Empty reply from server'),
      row('c', 'j1', 'Hall C', 'not back', 'The device has not come back since the update'),
    ]) history.answer('record', { record: r });
    const host = installRecordingHost();
    vi.mocked(host.invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) =>
      history.answer(cmd.replace('hm:history|', ''), args) as never);
    const { pinia, store } = setupStore([]);
    wrapper = mountPage(UpdateHistory, pinia);
    const w = wrapper;
    expect(w.find('.report-saved').exists()).toBe(false);

    await w.find('.history-header').trigger('click');
    await flushPromises();
    expect(w.findAll('.job')).toHaveLength(1);
    expect(w.find('.job-counts').text()).toBe('3 devices, 1 verified, 1 failed, 1 not back');

    await w.find('.job').trigger('click');
    await flushPromises();
    const cells = w.findAll('.job-row').map((r) => [r.find('.outcome').text(), r.find('.reason').text()]);
    expect(cells).toEqual([
      ['verified', ''],
      ['failed', 'FAIL: Internal App Error: Empty reply from server'],
      ['not back', 'The device has not come back since the update'],
    ]);

    await w.find('.clear-history').trigger('click');
    await flushPromises();
    expect(history.rows.size).toBe(3);
    expect(w.find('.clear-history').text()).toBe('Really clear the history?');
    await w.find('.clear-history').trigger('click');
    await flushPromises();
    expect(history.rows.size).toBe(0);
    expect(w.find('.no-history').exists()).toBe(true);

    // a saved report says where it went
    store.savedReport = '/home/tech/venue/report.csv';
    await flushPromises();
    expect(w.find('.report-saved').text()).toContain('Report saved to /home/tech/venue/report.csv');
    await w.find('.open-folder').trigger('click');
    expect(host.invoke).toHaveBeenLastCalledWith('hm:history|reveal', { path: '/home/tech/venue/report.csv' });
  });
});
