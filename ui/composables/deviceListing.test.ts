import { describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import { compareDevices, keptOrder, matchIndex, searchIndex, sortDevices } from './deviceListing';
import { splitGroups, type Device } from '../stores/device';
import { makeDevice } from '../testing/viewFixtures';

/** Amps that match, then other devices that match; empty while the search text is empty (as the control page lists them). */
function searchResults<T extends Device>(devices: readonly T[], text: string): T[] {
  if (text === '') return [];
  const { amps, others } = splitGroups(devices);
  return [...matchIndex(searchIndex(amps), text), ...matchIndex(searchIndex(others), text)];
}

function deviceMatches(device: Device, text: string): boolean {
  return matchIndex(searchIndex([device]), text).length === 1;
}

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

describe('kept order', () => {
  // Each step changes the list as the store does; the kept order must be what a whole sort gives.
  it('follows arrivals, departures, renames and ties as a whole sort would', () => {
    const list = reactive(
      Array.from({ length: 40 }, (_, i) => makeDevice({ name: `Amp ${(i * 7) % 40}`, ip: `10.0.0.${i}`, host: `h${i}.local.` })),
    ) as Device[];
    const order = keptOrder<Device>();
    const steps: [string, () => void][] = [
      ['first', () => {}],
      ['one goes', () => list.splice(5, 1)],
      ['one comes', () => list.push(makeDevice({ name: 'Amp 3.5', ip: '10.0.1.1', host: 'n1.local.' }))],
      ['renamed', () => (list[3].name = 'Zebra')],
      ['moved address', () => (list[8].ip = '10.0.0.200')],
      ['a tie, kept in list order', () => list.push(makeDevice({ name: list[0].name, ip: list[0].ip, host: list[0].host }))],
      ['another tie ahead of it', () => list.unshift(makeDevice({ name: list[1].name, ip: list[1].ip, host: list[1].host }))],
      ['many at once', () => list.splice(0, list.length, ...[...list].reverse().slice(0, 30))],
      ['all gone', () => list.splice(0, list.length)],
      ['back', () => list.push(makeDevice({ name: 'B' }), makeDevice({ name: 'A' }))],
    ];
    // By place in the list, so records that tie are told apart.
    const places = (xs: Device[]) => xs.map((d) => list.indexOf(d));
    for (const [what, step] of steps) {
      step();
      expect(places(order(list)), what).toEqual(places(sortDevices(list)));
    }
  });
});
