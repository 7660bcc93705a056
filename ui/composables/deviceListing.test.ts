import { describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import { compareDevices, deviceAddress, deviceMatches, isSelectable, searchResults, splitGroups } from './deviceLists';
import { isAmpModel, isDarkPanelModel, isWhitePanelModel, pictogramFor } from '../assets/pictograms/models';
import { makeDevice } from '../testing/viewFixtures';

describe('device search', () => {
  const devices = [
    makeDevice({ name: 'Panel Lobby', model_id: 10001, ip: '192.168.1.20', model: 'WP', firmwareVersion: '2.0.0' }),
    makeDevice({ name: 'Stage Left', model_id: 3, ip: '192.168.1.2', model: 'HMc4', firmwareVersion: '1.9.0' }),
    makeDevice({ name: 'Bar', model_id: 4, ip: '10.1.1.1', model: 'HMc8', firmwareVersion: '1.10.0' }),
    makeDevice({ name: 'Foyer', model_id: 12, ip: '10.1.1.2', model: 'Old Amp', firmwareVersion: '', serial: 'RK-0042' }),
  ];

  it.each([
    ['name, ignoring case', 'STAGE', ['Stage Left']],
    ['ip, amps first', '192.168.1.2', ['Stage Left', 'Panel Lobby']],
    ['model', 'hmc8', ['Bar']],
    ['firmware version', '1.10', ['Bar']],
    ['serial', 'rk-00', ['Foyer']],
    ['untrimmed space', ' ', ['Stage Left', 'Foyer', 'Panel Lobby']],
    ['no match', 'zzz', []],
  ])('matches by %s', (_what, text, names) => {
    expect(searchResults(devices, text).map((d) => d.name)).toEqual(names);
  });

  it('has no results while the text is empty', () => {
    expect(searchResults(devices, '')).toEqual([]);
  });

  it('follows a field that changed since the last search', () => {
    const d = reactive(makeDevice({ name: 'Before', model_id: 1, firmwareVersion: '1.0.0' }));
    expect(searchResults([d], 'before')).toHaveLength(1);
    d.name = 'After';
    d.firmwareVersion = '2.1.0';
    expect(searchResults([d], 'before')).toHaveLength(0);
    expect(deviceMatches(d, 'AFTER')).toBe(true);
    expect(deviceMatches(d, '2.1')).toBe(true);
  });

  it('takes missing fields as empty text', () => {
    const d = { name: 'x', ip: undefined, model: null, firmwareVersion: 'v' } as never;
    expect(deviceMatches(d, 'undefined')).toBe(false);
    expect(deviceMatches(d, 'V')).toBe(true);
  });
});

describe('display order', () => {
  it.each([
    // [name, ip] pairs, already in the expected order
    [[['Amp 2', '10.0.0.1'], ['Amp 10', '10.0.0.1']]],
    [[['amp', '10.0.0.9'], ['Amp', '10.0.0.10']]],
    [[['Amp', '10.0.0.1'], ['Amp', 'fd00::1']]],
    [[['', '10.0.0.1'], ['A', '10.0.0.1']]],
  ])('%j', (pairs) => {
    const devices = pairs.map(([name, ip]) => makeDevice({ name, ip }));
    expect([...devices].reverse().sort(compareDevices)).toEqual(devices);
  });
});

describe('grouping and selection bounds', () => {
  it.each([
    // model id, group, selectable, pictogram
    [-1, 'amps', true, 'amp'],
    [9999, 'amps', true, 'amp'],
    [10000, 'devices', true, 'amp'],
    [10001, 'devices', false, 'darkPanel'],
    [10002, 'devices', false, 'darkPanel'],
    [10003, 'devices', false, 'whitePanel'],
    [10004, 'devices', false, 'darkPanel'],
    [10005, 'devices', false, 'whitePanel'],
    [10006, 'devices', false, null],
  ])('model %i: %s, selectable %s, pictogram %s', (modelId, group, selectable, pictogram) => {
    const { amps, others } = splitGroups([makeDevice({ model_id: modelId })]);
    expect(amps.length === 1 ? 'amps' : others.length === 1 ? 'devices' : 'none').toBe(group);
    expect(isSelectable(modelId)).toBe(selectable);
    expect(pictogramFor(modelId)).toBe(pictogram);
  });

  it('keeps the order of the store in each group', () => {
    const list = [10001, 1, 10002, 2].map((model_id, i) => makeDevice({ model_id, name: `d${i}` }));
    const { amps, others } = splitGroups(list);
    expect(amps.map((d) => d.name)).toEqual(['d1', 'd3']);
    expect(others.map((d) => d.name)).toEqual(['d0', 'd2']);
  });

  it('exposes the model-id rules', () => {
    expect([isAmpModel(10000), isAmpModel(10001)]).toEqual([true, false]);
    expect([10001, 10002, 10003, 10004, 10005].map(isDarkPanelModel)).toEqual([true, true, false, true, false]);
    expect([10001, 10002, 10003, 10004, 10005].map(isWhitePanelModel)).toEqual([false, false, true, false, true]);
  });
});

describe('device address', () => {
  it.each([
    ['192.0.2.7', 'http://192.0.2.7/'],
    ['fd00::7', 'http://[fd00::7]/'],
    ['[fd00::7]', 'http://[fd00::7]/'],
  ])('%s gives %s', (ip, url) => {
    expect(deviceAddress(ip)).toBe(url);
  });
});
