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
    // model id, group, selectable, pictogram, amp model, dark panel, white panel
    [-1, 'amps', true, 'amp', true, false, false],
    [9999, 'amps', true, 'amp', true, false, false],
    [10000, 'devices', true, 'amp', true, false, false],  // an amp by its id, listed with the devices
    [10001, 'devices', false, 'darkPanel', false, true, false],
    [10002, 'devices', false, 'darkPanel', false, true, false],
    [10003, 'devices', false, 'whitePanel', false, false, true],
    [10004, 'devices', false, 'darkPanel', false, true, false],
    [10005, 'devices', false, 'whitePanel', false, false, true],
    [10006, 'devices', false, null, false, false, false],
  ])('model %i: %s, selectable %s, pictogram %s', (modelId, group, selectable, pictogram, amp, dark, white) => {
    const { amps, others } = splitGroups([makeDevice({ model_id: modelId })]);
    expect(amps.length === 1 ? 'amps' : others.length === 1 ? 'devices' : 'none').toBe(group);
    expect(isSelectable(modelId)).toBe(selectable);
    expect(pictogramFor(modelId)).toBe(pictogram);
    expect([isAmpModel(modelId), isDarkPanelModel(modelId), isWhitePanelModel(modelId)]).toEqual([amp, dark, white]);
  });

  it('keeps the order of the store in each group', () => {
    const list = [10001, 1, 10002, 2].map((model_id, i) => makeDevice({ model_id, name: `d${i}` }));
    const { amps, others } = splitGroups(list);
    expect(amps.map((d) => d.name)).toEqual(['d1', 'd3']);
    expect(others.map((d) => d.name)).toEqual(['d0', 'd2']);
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
