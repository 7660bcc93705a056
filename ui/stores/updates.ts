// The firmware update procedure's parts outside the store: its words and
// limits, an update as the store tracks it, and its kept and reported forms.
import { markRaw, reactive, type Raw } from 'vue';
import type { HttpRequest, HttpResponse } from '../bridge/types';
import type { Device, UpdateState } from './device';
import type { FirmwareEntry } from './firmware';
import type { HistoryRecord, HistoryWrite } from './history';
import { localIso } from './history';
import { fullReason, outcomeOf, type ReportRow } from './report';
import { sameDevice } from './registry';

export const UPLOAD_FAILED = 'FAIL: Internal App Error';
export const NO_NEW_FIRMWARE = 'No new firmware found';
/**
 * An upload fails when no byte moves either way for this long: a device that
 * took the connection and went silent would otherwise keep its row running for
 * ever. Generous, as a device may write the image before it answers.
 */
export const UPLOAD_STALL_SECONDS = 120;
/** How long a device may take to come back after an accepted image. */
export const VERIFY_TIMEOUT_SECONDS = 300;
/** How often a restarting first-generation amplifier is asked for its version. */
export const VERIFY_POLL_SECONDS = 5;
export const NOT_BACK = 'The device has not come back since the update';
export const ALREADY_RUNNING = 'An update of this device is already running';
export const CANCELLED = 'Cancelled';
/** An update whose upload the app's end cut off: nothing is known of the device since. */
export const INTERRUPTED = 'The app was closed during the upload';
export const BACK_LATE = 'Back on the new version after the verification time';
/**
 * A sighting this long after the device accepted the image comes from after its
 * restart even when its goodbye was not seen (a quick restart shows no removal).
 */
export const RESTART_GRACE_SECONDS = 1;
/** How many update outcomes the page keeps for its live region. */
export const OUTCOMES_KEPT = 5;

/** The upload request with the host's optional extras (progress, answer limit, cancelling). */
export type UploadRequest = HttpRequest & {
  maxResponseBytes?: number;
  onUploadProgress?: (sent: number, total: number) => void;
  signal?: AbortSignal;
};

/**
 * An update followed per device rather than per record: a device that is
 * announced again during its update gets a fresh record, which must show the
 * same update and must not be flashed a second time.
 */
export interface TrackedUpdate {
  /** The update's key in the kept history, and the job it belongs to. */
  id: string;
  job: string;
  jobKind: 'all' | 'single';
  seq: number;
  name: string;
  serial: string;
  host: string;
  ip: string;
  port: number;
  model: string;
  imagePath?: string;
  /** What the device reported after the update, once known. */
  after?: string;
  /** Why the update failed before its upload. */
  failure?: string;
  state: UpdateState;
  firstGen: boolean;
  /** Seen gone since the image was sent: its next sighting is the restarted device. */
  wentAway: boolean;
  timer?: ReturnType<typeof setTimeout>;
  poll?: ReturnType<typeof setInterval>;
  polling?: boolean;
  /** Asked again at its address while it restarts: only its silence in between tells a restart. */
  reasked?: boolean;
  /** Aborts the upload while it is in flight. */
  abort?: AbortController;
  /** Read back from the kept history at start. */
  restored?: boolean;
}

/**
 * The store's update tracking. Kept raw: it is searched at every
 * announcement, and the rows show each update's own reactive state.
 */
export interface UpdateTracking {
  /** The updates running now, their device's return awaited included. */
  running: TrackedUpdate[];
  /** Every update of the store's life, running or ended, for the report. */
  history: TrackedUpdate[];
  /** The last place given in each job. */
  jobSeq: Map<string, number>;
  /** Upload progress held for the next tick of the rows, and that tick. */
  pendingProgress: Map<UpdateState, { sent: number; total: number }>;
  progressTimer?: ReturnType<typeof setTimeout>;
}

export const newTracking = (): Raw<UpdateTracking> =>
  markRaw({ running: [], history: [], jobSeq: new Map(), pendingProgress: new Map() });

/** The kept form of an update. */
export function historyWriteOf(t: TrackedUpdate): HistoryWrite {
  const s = t.state;
  const outcome: HistoryRecord['outcome'] = !s.complete
    ? 'in progress'
    : s.verified
      ? 'verified'
      : s.stillOld
        ? 'still old version'
        : s.notBack
          ? 'not back'
          : s.refused
            ? 'refused'
            : s.cancelled
              ? 'cancelled'
              : 'failed';
  const time = (x: string | undefined) => (x ? localIso(x) : '');
  return {
    id: t.id,
    job: t.job,
    job_kind: t.jobKind,
    seq: t.seq,
    name: t.name,
    ip: t.ip,
    host: t.host,
    model: t.model,
    serial: t.serial,
    firmware_before: s.from ?? '',
    // A refused image left the device as it was.
    firmware_after: t.after ?? (s.refused ? (s.from ?? '') : ''),
    version: s.version ?? '',
    imagePath: t.imagePath,
    outcome,
    reason: s.result || t.failure || '',
    cause: s.cause ?? '',
    note: s.note ?? '',
    started: time(s.times?.started),
    uploaded: time(s.times?.answered),
    finished: s.complete ? time(s.times?.ended) : '',
  };
}

/** An update as the history kept it, for the rows and the report. */
export function trackedFromHistory(r: HistoryRecord): TrackedUpdate {
  const o = r.outcome;
  const state: UpdateState = {
    updating: false,
    complete: o !== 'in progress',
    result: r.reason,
    version: r.version,
    from: r.firmware_before,
    times: { started: r.started, answered: r.uploaded || undefined, ended: r.finished || undefined },
  };
  if (o !== 'in progress') state.success = o === 'verified';
  if (o === 'verified') state.verified = true;
  if (o === 'not back') state.notBack = true;
  if (o === 'refused') state.refused = true;
  if (o === 'still old version') state.stillOld = true;
  if (o === 'cancelled') state.cancelled = true;
  if (r.cause) state.cause = r.cause;
  if (r.note) state.note = r.note;
  return {
    id: r.id,
    job: r.job,
    jobKind: r.job_kind === 'all' ? 'all' : 'single',
    seq: r.seq,
    name: r.name,
    serial: r.serial,
    host: r.host,
    ip: r.ip,
    port: 0,
    model: r.model,
    after: r.firmware_after || undefined,
    state: reactive(state) as UpdateState,
    firstGen: false,
    wentAway: true,
  };
}

/** A device's line in the report: its last update, or none. */
export function reportRowOf(device: Device | undefined, t: TrackedUpdate | undefined): ReportRow {
  const u = t?.state;
  const outcome = outcomeOf(u);
  const current = device?.firmwareVersion ?? '';
  return {
    name: device?.name ?? t?.name ?? '',
    ip: device?.ip || t?.ip || '',
    model: device?.model || t?.model || '',
    serial: device?.serial || t?.serial || '',
    before: u ? (u.from ?? '') : current,
    // Unknown while the device has not said what it runs since the update.
    after: !t ? current : (t.after ?? (u?.refused || u?.cancelled ? (u.from ?? '') : '')),
    outcome,
    reason: u ? fullReason(u.result || t?.failure || '', u.cause, u.note) : '',
    started: u?.times?.started ?? '',
    uploaded: u?.times?.answered ?? '',
    finished: u?.complete ? (u.times?.ended ?? '') : '',
  };
}

/** A device's latest update in a list, oldest first; looked up at every announcement, so without a copy. */
export function lastUpdateOf(list: readonly TrackedUpdate[], d: Pick<Device, 'serial' | 'host'>): TrackedUpdate | undefined {
  for (let i = list.length - 1; i >= 0; i--) if (sameDevice(list[i], d)) return list[i];
  return undefined;
}

export const nowIso = (): string => new Date().toISOString();

// Upload progress reaches the rows at most four times a second, every row in
// the same frame: each change of a progress ring repaints the page, and a
// hundred repaints a second took a core from the very uploads they showed.
// The first and the last report of an upload are shown at once.
export const PROGRESS_TICK_MS = 250;

export function applyProgress(state: UpdateState, sent: number, total: number): void {
  state.sent = sent;
  state.total = total;
  // All bytes out: the device is working on the file now.
  if (sent >= total) state.stage = 'processing';
}

export function describeEntry(entry: FirmwareEntry): string {
  return `${entry.file.name ?? entry.file.path} (version ${entry.version}, ${entry.file.path})`;
}

/** The reason shown for a refused upload; the device's own text when it gave one. */
export function refusalText(res: HttpResponse): string {
  if (res.status >= 300 && res.status <= 399) {
    // The host follows no redirect: the image went nowhere else.
    const location = res.headers?.location ?? '';
    return `Device answered ${res.status} and asked to go to ${location}; the firmware was not sent there`;
  }
  if (typeof res.data === 'string' && res.data !== '') return `Device answered ${res.status}: ${res.data}`;
  return `Device refused the firmware (HTTP status ${res.status}) without a readable reason`;
}
