// The kept update history: every device update as the host's database holds
// it (host service `hm:history`), written at each change of its state.
import { host } from '../bridge/host';
import { errorText, logWarn } from './log';

export type HistoryOutcome =
  | 'in progress'
  | 'verified'
  | 'still old version'
  | 'refused'
  | 'failed'
  | 'cancelled'
  | 'not back';

/** One device update as kept. Times are local ISO 8601 with their offset. */
export interface HistoryRecord {
  id: string;
  job: string;
  /** "all" for one "Update All", "single" for one device's update. */
  job_kind: string;
  /** Place in its job, in the order the updates started. */
  seq: number;
  name: string;
  ip: string;
  host: string;
  model: string;
  serial: string;
  firmware_before: string;
  firmware_after: string;
  /** The version sent. */
  version: string;
  /** The image's file name and SHA-256, as the host read them. */
  image: string;
  image_sha256: string;
  outcome: HistoryOutcome;
  /** The device's answer or the app's own reason. */
  reason: string;
  /** The host's error text when the upload itself failed. */
  cause: string;
  note: string;
  started: string;
  uploaded: string;
  finished: string;
}

/** What is written: the image goes by its path, the host reads its name and digest. */
export type HistoryWrite = Omit<HistoryRecord, 'image' | 'image_sha256'> & { imagePath?: string };

export interface JobSummary {
  job: string;
  kind: string;
  started: string;
  finished: string;
  devices: number;
  verified: number;
  failed: number;
  notBack: number;
  inProgress: number;
}

/** An ISO 8601 time in the computer's own zone, with its offset. */
export function localIso(at: Date | string | number = new Date()): string {
  const d = at instanceof Date ? at : new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  const pad = (n: number, w = 2) => String(Math.abs(n)).padStart(w, '0');
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:` +
    `${pad(d.getSeconds())}${sign}${pad(Math.trunc(off / 60))}:${pad(off % 60)}`
  );
}

export function newId(prefix: string): string {
  const c = globalThis.crypto as Crypto | undefined;
  const rand = c?.randomUUID ? c.randomUUID() : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  return `${prefix}-${rand}`;
}

// The writes of one update go out in order; different updates do not wait for each other.
const writing = new Map<string, Promise<void>>();
let unkept = false;

/** Writes (or rewrites) one update's record; never fails its caller. */
export function recordUpdate(rec: HistoryWrite): Promise<void> {
  const before = writing.get(rec.id) ?? Promise.resolve();
  const next = before
    .then(() => host().invoke<void>('hm:history|record', { record: rec }))
    .then(() => {
      unkept = false;
    })
    .catch((e: unknown) => {
      // Said once until a write succeeds again: a broken database would say it at every change.
      if (unkept) return;
      unkept = true;
      logWarn(`The update history cannot be kept: ${errorText(e)}`);
    })
    .finally(() => {
      if (writing.get(rec.id) === next) writing.delete(rec.id);
    });
  writing.set(rec.id, next);
  return next;
}

/** Resolves once every write so far has been answered. */
export async function historyWritten(): Promise<void> {
  await Promise.all([...writing.values()]);
}

export function historyJobs(limit = 100): Promise<JobSummary[]> {
  return host().invoke<JobSummary[]>('hm:history|jobs', { limit });
}

export function historyJob(job: string): Promise<HistoryRecord[]> {
  return host().invoke<HistoryRecord[]>('hm:history|job', { job });
}

/** Updates still waiting for their outcome (the app ended meanwhile). */
export function pendingUpdates(): Promise<HistoryRecord[]> {
  return host().invoke<HistoryRecord[]>('hm:history|pending');
}

/** What the report names besides the updates: the computer. */
export function historyContext(): Promise<{ computer: string }> {
  return host().invoke<{ computer: string }>('hm:history|context');
}

/** Opens the folder of a saved file in the desktop's file manager. */
export function revealFile(path: string): Promise<void> {
  return host().invoke<void>('hm:history|reveal', { path });
}

export function clearHistory(): Promise<void> {
  return host().invoke<void>('hm:history|clear');
}
