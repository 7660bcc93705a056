// The update report: one CSV line per device with what its last update did.
import type { Device, UpdateState } from './device';

export const REPORT_COLUMNS = [
  'Name',
  'IP',
  'Model',
  'Serial',
  'Firmware before',
  'Firmware after',
  'Outcome',
  'Reason',
  'Started',
  'Uploaded',
  'Finished',
] as const;

export type Outcome = 'verified' | 'refused' | 'failed' | 'not back' | 'not updated' | 'in progress';

export function outcomeOf(u: UpdateState | null | undefined): Outcome {
  if (!u) return 'not updated';
  if (!u.complete) return 'in progress';
  if (u.verified) return 'verified';
  if (u.notBack) return 'not back';
  if (u.refused) return 'refused';
  return 'failed';
}

/**
 * One field in standard CSV form. Device names come from the network: a text
 * that a spreadsheet would take for a formula is prefixed with an apostrophe.
 */
export function csvField(value: string): string {
  const text = /^[=+\-@\t\r]/.test(value) ? `'${value}` : value;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/** The report over the given devices, each with its last update (or none). */
export function updateReport(rows: readonly { device: Device; update: UpdateState | null }[]): string {
  const lines = [REPORT_COLUMNS.join(',')];
  for (const { device: d, update: u } of rows) {
    const outcome = outcomeOf(u);
    const before = u?.from ?? d.firmwareVersion;
    // Unknown while the device has not said what it runs since the update.
    const after = outcome === 'not back' || outcome === 'in progress' ? '' : d.firmwareVersion;
    const reason = outcome === 'refused' || outcome === 'failed' || outcome === 'not back' ? (u?.result ?? '') : '';
    const t = u?.times;
    lines.push(
      [d.name, d.ip, d.model, d.serial, before, after, outcome, reason, t?.started ?? '', t?.answered ?? '', t?.ended ?? '']
        .map(csvField)
        .join(','),
    );
  }
  return lines.join('\r\n') + '\r\n';
}
