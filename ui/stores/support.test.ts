import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setHost } from '../bridge/host';
import { useAppStore } from './app';
import type { MdnsEntry } from './device';
import { FirmwareHelper } from './firmware';
import { DEVICE_LIST_COLUMNS, EXPORT_DEVICE_LIST_EVENT, SAVE_DIAGNOSTICS_EVENT, answerSupportRequest } from './support';
import { parseCsv } from '../testing/csv';
import { NodeHost } from '../testing/nodeHost';

function entry(name: string, host: string, addresses: string[], props: Record<string, string>): MdnsEntry {
  return { name: `${name}._velconnect._tcp.local.`, host, port: 80, addresses, properties: props };
}

let fake: NodeHost;
let dir: string;
beforeEach(() => {
  fake = new NodeHost();
  setHost(fake);
  setActivePinia(createPinia());
  dir = mkdtempSync(join(tmpdir(), 'hm-support-'));
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

async function storeWithDevices() {
  const store = useAppStore();
  store.firmwareHelper = FirmwareHelper.createFromFiles([]);
  // This vendor's amplifier, with texts a spreadsheet would run or split.
  await store.addMdnsEntry(
    entry('=HYPERLINK("http://x")', 'amp-1.local.', ['10.0.0.5', 'fe80::5'], {
      vendor_id: '1', software_id: '1', model_id: '5', vendor: 'Dravon', model: 'Heliomark Connect X',
      serial: 'S1;2', firmware_version: '2.0.0', note: 'line\nbreak',
    }),
  );
  // Another vendor's device is listed too.
  await store.addMdnsEntry(
    entry('Bar, "West"', 'panel.local.', ['10.0.0.9'], {
      vendor_id: '23', software_id: '10023', model_id: '10001', manufacturer: '+Other', serial: 'P9', firmware_version: '1.0',
    }),
  );
  return store;
}

describe('File › Export Device List…', () => {
  it('saves every device as CSV that reads back field for field', async () => {
    await storeWithDevices();
    fake.saveAnswer = join(dir, 'devices.csv');
    await answerSupportRequest(EXPORT_DEVICE_LIST_EVENT);

    expect(fake.saved[0].suggestedName).toMatch(/^device-list-.*\.csv$/);
    const rows = parseCsv(readFileSync(fake.saveAnswer, 'utf8'));
    expect(rows).toEqual([
      [...DEVICE_LIST_COLUMNS],
      // Formula starts neutralised by an apostrophe; separators and quotes kept inside quoted fields.
      ["'=HYPERLINK(\"http://x\")", 'Dravon', 'HMcX', 'S1;2', '2.0.0', '10.0.0.5 fe80::5', 'amp-1.local.'],
      ['Bar, "West"', "'+Other", '', 'P9', '1.0', '10.0.0.9', 'panel.local.'],
    ]);
    expect(fake.lines()).toContain(`INFO Device list saved: ${fake.saveAnswer}`);
  });

  it('logs a cancelled or refused save and writes nothing', async () => {
    await storeWithDevices();
    fake.saveAnswer = null;
    await answerSupportRequest(EXPORT_DEVICE_LIST_EVENT);
    expect(fake.lines()).toContain('INFO Device list not saved: cancelled');

    fake.saveFile = async () => Promise.reject('path: /ro/devices.csv: Read-only file system');
    await answerSupportRequest(EXPORT_DEVICE_LIST_EVENT);
    expect(fake.lines()).toContain('ERROR Device list not saved: path: /ro/devices.csv: Read-only file system');
  });
});

describe('Help › Save Diagnostics…', () => {
  it('hands every device with its addresses and TXT record to the host', async () => {
    const store = await storeWithDevices();
    // A later announcement brings the device's current TXT record.
    await store.addMdnsEntry(
      entry('=HYPERLINK("http://x")', 'amp-1.local.', ['10.0.0.6'], { vendor_id: '1', serial: 'S1;2', firmware_version: '2.1.0' }),
    );
    fake.onInvoke = async () => '/tmp/diag.tar.gz';
    await answerSupportRequest(SAVE_DIAGNOSTICS_EVENT);

    const call = fake.invocations.find((c) => c.command === 'hm:diagnostics|save');
    const devices = JSON.parse(JSON.stringify(call?.args?.devices)) as Record<string, unknown>[];
    expect(devices).toHaveLength(2);
    expect(devices[0]).toMatchObject({
      host: 'amp-1.local.', ip: '10.0.0.6', addresses: ['10.0.0.6'], serial: 'S1;2', firmwareVersion: '2.1.0',
      properties: { vendor_id: '1', serial: 'S1;2', firmware_version: '2.1.0' },
    });
    expect(devices[1]).toMatchObject({ vendor_id: 23, properties: { manufacturer: '+Other', software_id: '10023' } });

    fake.onInvoke = async () => Promise.reject('cannot save the diagnostics: path: /x: No such file or directory');
    await answerSupportRequest(SAVE_DIAGNOSTICS_EVENT);
    expect(fake.lines()).toContain('ERROR Diagnostics not saved: cannot save the diagnostics: path: /x: No such file or directory');
  });
});
