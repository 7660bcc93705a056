import { describe, expect, it } from 'vitest';
import {
  deviceAddress,
  isAmpModel,
  isDarkPanelModel,
  isSelectable,
  isWhitePanelModel,
  pictogramFor,
  splitGroups,
} from './device';
import { makeDevice } from '../testing/viewFixtures';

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
