import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setHost } from '../bridge/host';
import type { HistoryWrite } from './history';
import { saveJobReport } from './jobReport';
import { parseCsv } from '../testing/csv';
import { NodeHost } from '../testing/nodeHost';

let fake: NodeHost;
let dir: string;
let image: string;
beforeEach(() => {
  fake = new NodeHost();
  setHost(fake);
  dir = mkdtempSync(join(tmpdir(), 'hm-jobreport-'));
  image = join(dir, 'DravonConnect-2.1.0.bin');
  writeFileSync(image, 'image bytes');
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

function keep(id: string, job: string, name: string, fields: Partial<HistoryWrite>): void {
  const rec: HistoryWrite = {
    id, job, job_kind: 'all', seq: 1, name, ip: '10.0.0.1', host: `${id}.local.`, model: 'HM 8', serial: `S-${id}`,
    firmware_before: '2.0.0', firmware_after: '', version: '2.1.0', outcome: 'verified', reason: '', cause: '',
    note: '', started: '', uploaded: '', finished: '', imagePath: image, ...fields,
  };
  fake.history.answer('record', { record: rec });
}

const columns = (rows: string[][]) => rows.findIndex((r) => r[0] === 'Name');
const header = (rows: string[][]) => Object.fromEntries(rows.slice(0, columns(rows)).map((r) => [r[0], r.slice(1)]));

describe('saving a kept job as the report', () => {
  it('writes that job alone from the history, in name order, with its header and full reasons', async () => {
    // times in other offsets than the computer's: the report says them in local time
    keep('b', 'j1', 'Stage B', { outcome: 'failed', reason: 'FAIL: Internal App Error', cause: 'Empty reply from server',
      started: '2026-12-17T19:00:05Z', finished: '2026-12-17T20:02:00+01:00' });
    keep('a', 'j1', 'Stage A', { outcome: 'verified', firmware_after: '2.1.0', started: '2026-12-17T20:00:00+01:00',
      uploaded: '2026-12-17T20:00:30+01:00', finished: '2026-12-17T14:01:00-05:00' });
    keep('c', 'j2', 'Another job', { started: '2026-12-18T08:00:00+01:00', finished: '2026-12-18T08:01:00+01:00' });
    fake.saveAnswer = join(dir, 'report.csv');

    await expect(saveJobReport('j1')).resolves.toBe(fake.saveAnswer);
    expect(fake.saved[0].suggestedName).toMatch(/^update-report-.*\.csv$/);
    expect(fake.lines()).toContain(`INFO Update report saved: ${fake.saveAnswer}`);
    const rows = parseCsv(readFileSync(fake.saveAnswer, 'utf8'));
    const head = header(rows);
    expect(head['App version']).toEqual(['2024.1.1-b8081084390']);
    expect(head.Computer).toEqual(['test-computer']);
    expect(head['Firmware file']).toEqual(['DravonConnect-2.1.0.bin', 'SHA-256',
      createHash('sha256').update('image bytes').digest('hex')]);
    expect(Date.parse(head['Job started'][0])).toBe(Date.parse('2026-12-17T20:00:00+01:00'));
    expect(Date.parse(head['Job finished'][0])).toBe(Date.parse('2026-12-17T20:02:00+01:00'));

    const lines = rows.slice(columns(rows) + 1);
    expect(lines.map((r) => [r[0], r[6], r[7]])).toEqual([
      ['Stage A', 'verified', ''],
      ['Stage B', 'failed', 'FAIL: Internal App Error: Empty reply from server'],
    ]);
    const local = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;
    expect(lines[0].slice(8).every((t) => local.test(t))).toBe(true);
    expect(Date.parse(lines[0][10])).toBe(Date.parse('2026-12-17T20:01:00+01:00'));
  });

  it('leaves a job still running without an end, and says when nothing was saved', async () => {
    keep('a', 'j1', 'Stage A', { outcome: 'in progress', started: '2026-12-17T20:00:00+01:00' });
    keep('b', 'j1', 'Stage B', { outcome: 'refused', reason: 'Device answered 500', started: '2026-12-17T20:00:01+01:00',
      finished: '2026-12-17T20:00:09+01:00' });
    fake.saveAnswer = join(dir, 'running.csv');
    await saveJobReport('j1');
    expect(header(parseCsv(readFileSync(fake.saveAnswer, 'utf8')))['Job finished']).toEqual(['']);

    fake.saveAnswer = null;
    await expect(saveJobReport('j1')).resolves.toBeNull();
    expect(fake.lines()).toContain('INFO Update report not saved: cancelled');

    fake.saveFile = async () => Promise.reject('path: /ro/report.csv: Read-only file system');
    await expect(saveJobReport('j1')).rejects.toBe('path: /ro/report.csv: Read-only file system');
    expect(fake.lines()).toContain('ERROR Update report not saved: path: /ro/report.csv: Read-only file system');
  });
});
