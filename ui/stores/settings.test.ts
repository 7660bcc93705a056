import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setHost } from '../bridge/host';
import { LogLevel } from '../bridge/types';
import { NodeHost } from '../testing/nodeHost';
import { loadSettings, saveSetting } from './settings';

let fake: NodeHost;

beforeEach(() => {
  fake = new NodeHost();
  setHost(fake);
});
afterEach(() => {
  fake.settingsError = undefined;
});

async function settled(): Promise<void> {
  await new Promise((r) => setTimeout(r, 0));
}

describe('settings store', () => {
  it('saves values and loads them back', async () => {
    expect(await loadSettings()).toEqual({});
    await saveSetting('theme', 'dark');
    await saveSetting('columns.update', ['name', 'ip']);
    await saveSetting('gone', undefined);
    expect(await loadSettings()).toEqual({ theme: 'dark', 'columns.update': ['name', 'ip'], gone: null });
  });

  it('logs and swallows refusals and host failures, leaving the defaults', async () => {
    await saveSetting('bad key', 1);
    await saveSetting('big', 'x'.repeat(20000));
    expect(fake.settings).toEqual({});
    fake.settingsError = 'cannot save the setting: path: /x: No space left on device';
    await saveSetting('theme', 'dark');
    expect(await loadSettings()).toEqual({});
    await settled();
    const warnings = fake.logs.filter((l) => l.level === LogLevel.Warn).map((l) => l.message);
    expect(warnings).toEqual([
      expect.stringContaining('cannot save bad key: invalid settings key'),
      expect.stringContaining('cannot save big: invalid settings value: 20002 bytes'),
      expect.stringContaining('cannot save theme: cannot save the setting'),
      expect.stringContaining('cannot load the settings: cannot save the setting'),
    ]);
  });
});
