import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setHost } from '../bridge/host';
import type { FileEntry } from '../bridge/types';
import { compareVersions, FirmwareHelper, isValidVersion, SOFTWARE_ID_PREFIXES } from './firmware';
import { isAtOrBelowNameThreshold } from './deviceQuery';
import { NodeHost } from '../testing/nodeHost';

const file = (name: string): FileEntry => ({ path: `/res/resources/firmware/${name}`, name });
const folder = (name: string): FileEntry => ({ path: `/res/resources/firmware/${name}`, name, children: [file('x.bin')] });

let fake: NodeHost;
beforeEach(() => {
  fake = new NodeHost();
  setHost(fake);
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('isValidVersion', () => {
  it.each([
    ['1.2.3', true],
    ['1.2.3-rc.1', true],
    ['0.0.0-0', true],
    ['1.0.0-0abc', true],
    ['1.0.0-x-y.a-b', true],
    ['9007199254740991.0.0', true],
    ['9007199254740992.0.0', false],
    ['v1.2.3', false],
    ['=1.2.3', false],
    ['1.2', false],
    ['01.2.3', false],
    ['1.2.3-01', false],
    ['1.2.3-', false],
    ['1.2.3-a..b', false],
    ['1.2.3+7', false],
    [' 1.2.3', false],
    ['1.2.3 ', false],
    ['1.2.3-é', false],
    ['', false],
    [`1.0.0-${'a'.repeat(250)}`, true], // 256 characters
    [`1.0.0-${'a'.repeat(251)}`, false], // 257 characters
  ])('%j -> %s', (text, valid) => {
    expect(isValidVersion(text)).toBe(valid);
  });
});

describe('version order', () => {
  // Each row is strictly ascending.
  it.each([
    [['1.0.0-alpha', '1.0.0-alpha.1', '1.0.0-alpha.beta', '1.0.0-beta', '1.0.0-beta.2', '1.0.0-beta.11', '1.0.0-rc.1', '1.0.0']],
    [['1.6.2-RC', '1.6.2-rc']],
    [['1.9.9', '1.10.0', '2.0.0-0', '2.0.0']],
    [['1.0.0-1', '1.0.0-2', '1.0.0-10', '1.0.0-a']],
    // digits-only identifiers beyond 2^53 still compare exactly
    [['1.0.0-9007199254740992', '1.0.0-9007199254740993', '1.0.0-18446744073709551616', '1.0.0-a']],
    [['1.0.0-rc.90071992547409921', '1.0.0-rc.90071992547409922', '1.0.0-rc.90071992547409922.0']],
  ])('%j ascends', (versions) => {
    for (let i = 1; i < versions.length; i++) {
      expect(compareVersions(versions[i - 1], versions[i])).toBeLessThan(0);
      expect(compareVersions(versions[i], versions[i - 1])).toBeGreaterThan(0);
    }
  });

  it.each([
    ['1.6.1', true],
    ['1.6.2-beta.3', true],
    ['1.6.2-1', true],
    ['1.6.2-rc', true],
    ['v1.6.0', true],
    ['  1.6.0  ', true],
    ['1.6.2-rc+build.5', true],
    ['1.6.2-RC', true],
    ['1.6.2-rc.1', false],
    ['1.6.2-rc1', false],
    ['1.6.2', false],
    ['1.6.2+7', false],
    ['1.7.0', false],
    ['1.6', false], // unreadable: name left alone
    ['vv1.6.0', false],
    ['=1.6.0', false],
  ])('name threshold: %j at or below 1.6.2-rc is %s', (version, below) => {
    expect(isAtOrBelowNameThreshold(version)).toBe(below);
  });
});

describe('SOFTWARE_ID_PREFIXES', () => {
  it('has 22 rows in ascending software ID, no prefix beginning another', () => {
    expect(SOFTWARE_ID_PREFIXES).toHaveLength(22);
    const ids = SOFTWARE_ID_PREFIXES.map(([id]) => id);
    expect(ids).toEqual([...ids].sort((a, b) => a - b));
    for (const [a, pa] of SOFTWARE_ID_PREFIXES)
      for (const [b, pb] of SOFTWARE_ID_PREFIXES) if (a !== b) expect(pb.startsWith(pa)).toBe(false);
    expect(new Map(SOFTWARE_ID_PREFIXES).get(12)).toBe('Tessel Sound');
  });
});

describe('createFromFiles', () => {
  const cases: {
    title: string;
    names: (string | FileEntry)[];
    entries: Record<number, string>;
    logs: string[];
  }[] = [
    {
      title: 'higher file second replaces',
      names: ['DravonConnect-2.0.5.bin', 'DravonConnect-2.1.0.bin'],
      entries: { 1: '2.1.0' },
      logs: ['DEBUG Adding firmware entry for SWID, 1', 'DEBUG Updating firmware entry for SWID, 1'],
    },
    {
      title: 'higher file first stays, silently',
      names: ['DravonConnect-2.1.0.bin', 'DravonConnect-2.0.5.bin'],
      entries: { 1: '2.1.0' },
      logs: ['DEBUG Adding firmware entry for SWID, 1'],
    },
    {
      title: 'release beats its release candidate',
      names: ['DravonConnect-2.1.0.bin', 'DravonConnect-2.1.0-rc.1.bin'],
      entries: { 1: '2.1.0' },
      logs: ['DEBUG Adding firmware entry for SWID, 1'],
    },
    {
      title: 'prefix without dash',
      names: ['Quendis1.0.0.bin', 'Quendis-1.0.0.bin', 'Tessel Sound2.0.0.bin'],
      entries: { 11: '1.0.0', 12: '2.0.0' },
      logs: [
        'DEBUG Adding firmware entry for SWID, 11',
        'WARN Invalid firmware version: Quendis-1.0.0.bin',
        'DEBUG Adding firmware entry for SWID, 12',
      ],
    },
    {
      title: 'wrong-case extension',
      names: ['DravonConnect-2.1.0.BIN'],
      entries: {},
      logs: ['WARN Invalid extension: DravonConnect-2.1.0.BIN', 'WARN Invalid firmware version: DravonConnect-2.1.0.BIN'],
    },
    {
      title: 'versions not in canonical form',
      names: ['DravonConnect-v2.1.0.bin', 'DravonConnect-2.1.bin', 'DravonConnect-2.1.0+5.bin'],
      entries: {},
      logs: [
        'WARN Invalid firmware version: DravonConnect-v2.1.0.bin',
        'WARN Invalid firmware version: DravonConnect-2.1.bin',
        'WARN Invalid firmware version: DravonConnect-2.1.0+5.bin',
      ],
    },
    {
      title: 'unrelated file and sub-folders, one named like a newer firmware file',
      names: ['notes.txt', folder('DravonConnect-old'), folder('DravonConnect-9.0.0.bin'), { path: '/x', name: null },
        'DravonConnect-2.0.0.bin'],
      entries: { 1: '2.0.0' },
      logs: ['DEBUG Adding firmware entry for SWID, 1'],
    },
    {
      title: 'wireless units and case-sensitive prefixes',
      names: ['DravonWS1-1.0.0.bin', 'HalvenWS1-3.0.0-beta.bin', 'dravonconnect-2.0.0.bin'],
      entries: { 10001: '1.0.0', 10023: '3.0.0-beta' },
      logs: ['DEBUG Adding firmware entry for SWID, 10001', 'DEBUG Adding firmware entry for SWID, 10023'],
    },
  ];

  it.each(cases)('$title', async ({ names, entries, logs }) => {
    const listing = names.map((n) => (typeof n === 'string' ? file(n) : n));
    const helper = FirmwareHelper.createFromFiles(listing);
    await flush();
    expect(Object.fromEntries([...helper.firmwareEntries].map(([id, e]) => [id, e.version]))).toEqual(
      Object.fromEntries(Object.entries(entries)),
    );
    for (const e of helper.firmwareEntries.values()) expect(listing).toContain(e.file);
    expect(fake.lines()).toEqual(logs);
  });

  it('gives the same catalogue for every order of the listing', () => {
    const names = ['DravonConnect-2.0.5.bin', 'DravonConnect-2.1.0-rc.1.bin', 'DravonConnect-2.1.0.bin', 'Ostrel-1.0.0.bin'];
    const orders = [names, [...names].reverse(), [names[2], names[0], names[3], names[1]]];
    const results = orders.map((o) => {
      const h = FirmwareHelper.createFromFiles(o.map(file));
      return [...h.firmwareEntries].map(([id, e]) => [id, e.file.name]).sort();
    });
    expect(results[1]).toEqual(results[0]);
    expect(results[2]).toEqual(results[0]);
  });
});

describe('getAvailableUpdate', () => {
  const helper = FirmwareHelper.createFromFiles([file('DravonConnect-2.1.0.bin')]);
  it.each([
    [1, '2.0.0', '2.1.0', false],
    [1, '2.1.0-rc.1', '2.1.0', false],
    [1, '2.1.0', undefined, false],
    [1, '2.2.0', undefined, false],
    [1, '', '2.1.0', true],
    [1, 'v2.1.0', '2.1.0', true],
    [99, '', undefined, true],
    [-1, '1.0.0', undefined, false],
  ])('software ID %i, device version %j -> %s (warning: %s)', async (swid, version, offered, warns) => {
    fake.clearLogs();
    expect(helper.getAvailableUpdate(swid, version)?.version).toBe(offered);
    await flush();
    expect(fake.lines()).toEqual(warns ? [`WARN Invalid semver "${version}" - returning latest firmware`] : []);
  });
});

describe('create', () => {
  let dir: string;
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it('builds from the top level of resources/firmware in the resource folder', async () => {
    dir = mkdtempSync(join(tmpdir(), 'fw-'));
    const fw = join(dir, 'resources', 'firmware');
    mkdirSync(join(fw, 'old'), { recursive: true });
    writeFileSync(join(fw, 'DravonConnect-2.3.0.bin'), 'a');
    writeFileSync(join(fw, 'old', 'DravonConnect-9.0.0.bin'), 'b');
    writeFileSync(join(fw, 'Quendis1.0.4-rc.2.bin'), 'c');
    setHost(new NodeHost(dir));
    const helper = await FirmwareHelper.create();
    expect(helper.firmwareEntries.get(1)).toEqual({
      file: { path: join(fw, 'DravonConnect-2.3.0.bin'), name: 'DravonConnect-2.3.0.bin' },
      version: '2.3.0',
    });
    expect(helper.firmwareEntries.get(11)?.version).toBe('1.0.4-rc.2');
    expect(helper.firmwareEntries.size).toBe(2);
  });

  it('fails with the host error when the folder cannot be listed', async () => {
    dir = mkdtempSync(join(tmpdir(), 'fw-'));
    setHost(new NodeHost(dir));
    await expect(FirmwareHelper.create()).rejects.toMatch(/^path: .*resources\/firmware: /);
  });
});
