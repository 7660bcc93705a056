// The update report a venue can file: a header naming the app, the computer,
// the images and the job's times, then one CSV line per device.
import type { UpdateState } from './device';
import { localIso } from './history';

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

export type Outcome =
  | 'verified'
  | 'still old version'
  | 'refused'
  | 'failed'
  | 'cancelled'
  | 'not back'
  | 'not updated'
  | 'in progress';

export function outcomeOf(u: UpdateState | null | undefined): Outcome {
  if (!u) return 'not updated';
  if (!u.complete) return 'in progress';
  if (u.verified) return 'verified';
  if (u.stillOld) return 'still old version';
  if (u.notBack) return 'not back';
  if (u.refused) return 'refused';
  if (u.cancelled) return 'cancelled';
  return 'failed';
}

/** One device's line. Times are ISO 8601 texts (any offset); they are written in local time. */
export interface ReportRow {
  name: string;
  ip: string;
  model: string;
  serial: string;
  before: string;
  after: string;
  outcome: Outcome;
  /** The reason, the host's own error and any note, all of them. */
  reason: string;
  started: string;
  uploaded: string;
  finished: string;
}

export interface ReportHeader {
  appVersion: string;
  computer: string;
  /** Firmware images sent, with their SHA-256. */
  images: { name: string; sha256: string }[];
  /** The zone's name; the offset is added from the clock. */
  timeZone: string;
  jobStarted: string;
  jobFinished: string;
}

/** The reason, the host's error beneath it and a note, as one text. */
export function fullReason(reason: string, cause?: string, note?: string): string {
  return [reason, cause, note].filter((t): t is string => !!t).join(': ');
}

const SEPARATORS = /[,;\t\r\n"]/;
// A formula character at the start or after any separator of any locale, past
// quotes. The lookbehind consumes nothing, so a tab or CR that was just marked
// is itself a separator for what follows it.
const FORMULA = /(?<=(?:^|[,;\t\r\n])"*)[=+\-@\t\r]/g;

/**
 * One field, safe whatever separator a spreadsheet reads it with: a formula
 * character at its start or after any separator gets an apostrophe before it,
 * and a field holding a separator, a line break or a quote is quoted.
 */
export function csvField(value: string): string {
  const text = value.replace(FORMULA, "'$&");
  return SEPARATORS.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

const line = (cells: readonly string[]) => cells.map(csvField).join(',');
const local = (t: string) => (t ? localIso(t) : '');

/** The zone's name and its offset now, e.g. "Europe/Zurich (UTC+01:00)". */
export function timeZoneLabel(name: string, at = new Date()): string {
  const offset = localIso(at).slice(19);
  return `${name || 'local time'} (UTC${offset})`;
}

export function updateReport(header: ReportHeader, rows: readonly ReportRow[]): string {
  const lines = [
    line(['Update report']),
    line(['App version', header.appVersion]),
    line(['Computer', header.computer]),
    line(['Time zone', timeZoneLabel(header.timeZone)]),
    line(['Job started', local(header.jobStarted)]),
    line(['Job finished', local(header.jobFinished)]),
    ...header.images.map((i) => line(['Firmware file', i.name, 'SHA-256', i.sha256])),
    '',
    line(REPORT_COLUMNS),
  ];
  for (const r of rows) {
    lines.push(
      line([r.name, r.ip, r.model, r.serial, r.before, r.after, r.outcome, r.reason, local(r.started),
        local(r.uploaded), local(r.finished)]),
    );
  }
  return lines.join('\r\n') + '\r\n';
}
