// A job of several updates: one device first when asked (the rest go only once
// it runs the new version), at most N uploads at once, cancelling and retrying
// the whole job, and its counts for the job bar.
import { defineStore } from 'pinia';
import { markRaw, toRaw, watch } from 'vue';
import type { Device, UpdateState } from './device';
import { useAppStore } from './app';
import { logError, logInfo } from './log';
import { newId } from './history';
import { loadSettings, saveSetting } from './settings';

/** The choices of "At most N at once"; 0 is All. */
export const CONCURRENCY_CHOICES = [0, 20, 10, 5] as const;
/** With more ticked devices than this, "Update one device first" is on by default. */
export const CANARY_DEFAULT_ABOVE = 5;

export interface BatchMember {
  name: string;
  serial: string;
  host: string;
  /** The update started for this member; absent while it waits. */
  state?: UpdateState;
  /** Never started: the job was cancelled or stopped before its turn. */
  skipped?: string;
}

export interface BatchJob {
  id: number;
  members: BatchMember[];
  /** The first member goes alone and must be verified before the others are sent. */
  canary: boolean;
  /** 0: all at once. */
  maxConcurrent: number;
  startedAt: number;
  endedAt?: number;
  cancelled: boolean;
  /** Why the job stopped after its first device, when it did. */
  halted?: string;
  /** The job's key in the kept update history. */
  historyJob: string;
}

export interface BatchCounts {
  total: number;
  done: number;
  failed: number;
  restarting: number;
  sending: number;
  waiting: number;
  /** Not sent, because the job was cancelled or stopped. */
  skipped: number;
}

function sameDevice(a: Pick<Device, 'serial' | 'host'>, b: Pick<Device, 'serial' | 'host'>): boolean {
  return (a.serial !== '' && a.serial === b.serial) || a.host === b.host;
}

/** What a member's update is doing now; the device's latest update counts. */
export function memberPhase(
  member: BatchMember,
  current: UpdateState | null | undefined,
): 'done' | 'failed' | 'restarting' | 'sending' | 'waiting' | 'skipped' {
  if (member.skipped) return 'skipped';
  if (!member.state) return 'waiting';
  // A later update of the device (its row's Retry) counts instead.
  const s = current && toRaw(current) !== toRaw(member.state) ? current : member.state;
  if (s.updating) return s.stage === 'restarting' ? 'restarting' : 'sending';
  return s.success === true ? 'done' : 'failed';
}

/** "Updating 20 devices: 14 done · 3 failed · 2 restarting · 1 sending" */
export function countsText(c: BatchCounts, running: boolean): string {
  const head = `${running ? 'Updating' : 'Updated'} ${c.total} ${c.total === 1 ? 'device' : 'devices'}`;
  const parts = [`${c.done} done`, `${c.failed} failed`, `${c.restarting} restarting`, `${c.sending} sending`];
  if (c.waiting > 0) parts.push(`${c.waiting} waiting`);
  if (c.skipped > 0) parts.push(`${c.skipped} not sent`);
  return `${head}: ${parts.join(' · ')}`;
}

/** "0:42", "12:05", "1:02:03" */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

interface BatchState {
  job: BatchJob | null;
  /** The kept choice of "At most N at once" (0: All). */
  maxConcurrent: number;
  /** Whether a single update is confirmed on its row first. */
  askBeforeSingleUpdate: boolean;
  settingsLoaded: boolean;
}

// Runner state outside the reactive store: queue order and uploads in flight.
interface Runner {
  queue: BatchMember[];
  active: number;
  /** The first member still has to prove itself. */
  waitingForCanary: boolean;
  stops: (() => void)[];
}
const runnerMap = new WeakMap<BatchJob, Runner>();
const runnerOf = (job: BatchJob): Runner | undefined => runnerMap.get(toRaw(job));
let jobIds = 0;

export const useBatchStore = defineStore('batch', {
  state: (): BatchState => ({
    job: null,
    maxConcurrent: 0,
    askBeforeSingleUpdate: true,
    settingsLoaded: false,
  }),

  getters: {
    running(state): boolean {
      return !!state.job && state.job.endedAt === undefined;
    },
    counts(state): BatchCounts {
      const c: BatchCounts = { total: 0, done: 0, failed: 0, restarting: 0, sending: 0, waiting: 0, skipped: 0 };
      const job = state.job;
      if (!job) return c;
      const devices = useAppStore().devices;
      c.total = job.members.length;
      for (const m of job.members) {
        const record = devices.find((d) => sameDevice(m, d));
        c[memberPhase(m, record?.update)]++;
      }
      return c;
    },
  },

  actions: {
    /** Reads the kept settings once; later calls keep what the user chose meanwhile. */
    async loadSettings(): Promise<void> {
      if (this.settingsLoaded) return;
      const all = await loadSettings();
      if (this.settingsLoaded) return;
      this.settingsLoaded = true;
      const n = all.updateMaxConcurrent;
      if (typeof n === 'number' && (CONCURRENCY_CHOICES as readonly number[]).includes(n)) this.maxConcurrent = n;
      if (typeof all.askBeforeSingleUpdate === 'boolean') this.askBeforeSingleUpdate = all.askBeforeSingleUpdate;
    },

    setMaxConcurrent(n: number): void {
      if (!(CONCURRENCY_CHOICES as readonly number[]).includes(n)) return;
      this.settingsLoaded = true;
      this.maxConcurrent = n;
      void saveSetting('updateMaxConcurrent', n);
    },

    setAskBeforeSingleUpdate(on: boolean): void {
      this.settingsLoaded = true;
      this.askBeforeSingleUpdate = on;
      void saveSetting('askBeforeSingleUpdate', on);
    },

    /**
     * Starts a job for the given devices, in the given order. Devices whose
     * update runs already are left out. Resolves when the job has ended.
     */
    start(devices: readonly Device[], options: { canary?: boolean; maxConcurrent?: number } = {}): Promise<void> {
      const app = useAppStore();
      const candidates = app.updateCandidates();
      const members: BatchMember[] = [];
      const running = this.running ? this.job : null;
      for (const d of devices) {
        if (!candidates.some((c) => sameDevice(c, d))) continue;
        if (members.some((m) => sameDevice(m, d))) continue;
        if (running?.members.some((m) => sameDevice(m, d) && !m.skipped)) continue;
        members.push({ name: d.name, serial: d.serial, host: d.host });
      }
      // A job already running takes the new devices into its queue: nothing
      // it is sending is given up for them.
      if (running) {
        const runner = runnerOf(running)!;
        for (const m of members) {
          const old = running.members.findIndex((x) => sameDevice(x, m));
          if (old >= 0) running.members.splice(old, 1);
          running.members.push(m);
          runner.queue.push(running.members[running.members.length - 1]);
        }
        logInfo(`Update job: ${members.length} more devices`);
        const done = new Promise<void>((resolve) => runner.stops.push(() => resolve()));
        this._pump(running);
        return done;
      }
      const job: BatchJob = {
        id: ++jobIds,
        members,
        canary: (options.canary ?? false) && members.length > 1,
        maxConcurrent: options.maxConcurrent ?? this.maxConcurrent,
        startedAt: Date.now(),
        cancelled: false,
        historyJob: newId('job'),
      };
      this.job = job;
      const live = this.job;
      const runner: Runner = markRaw({ queue: [...live.members], active: 0, waitingForCanary: live.canary, stops: [] });
      runnerMap.set(toRaw(live), runner);
      // The job ends once every device sent to has an outcome.
      runner.stops.push(watch(() => live.members.map((m) => m.state?.complete), () => this._checkEnd(live)));
      logInfo(`Update job: ${members.length} devices${live.canary ? ', one device first' : ''}` +
        `${live.maxConcurrent > 0 ? `, at most ${live.maxConcurrent} at once` : ''}`);
      return this._run(live);
    },

    _run(job: BatchJob): Promise<void> {
      return new Promise<void>((resolve) => {
        const runner = runnerOf(job)!;
        runner.stops.push(() => resolve());
        this._pump(job);
      });
    },

    /** Starts members while there is room. */
    _pump(job: BatchJob): void {
      const runner = runnerOf(job);
      if (!runner) return;
      const limit = job.maxConcurrent > 0 ? job.maxConcurrent : Infinity;
      while (!job.cancelled && !job.halted && runner.queue.length > 0 && runner.active < limit) {
        if (runner.waitingForCanary && runner.active > 0) break;
        const member = runner.queue.shift()!;
        this._startMember(job, member);
        if (runner.waitingForCanary) break;
      }
      this._checkEnd(job);
    },

    _startMember(job: BatchJob, member: BatchMember): void {
      const app = useAppStore();
      const runner = runnerOf(job)!;
      const record = app.devices.find((d) => sameDevice(member, d));
      if (!record) {
        member.skipped = 'The device is gone';
        return;
      }
      runner.active++;
      const upload = app.updateFirmware(record, job.historyJob);
      // Set before the first wait of the update.
      member.state = record.update ?? undefined;
      const isCanary = runner.waitingForCanary;
      upload
        .catch(() => undefined)
        .finally(() => {
          runner.active--;
          if (isCanary) this._awaitCanary(job, member);
          else this._pump(job);
        });
    },

    /** The others go only once the first device runs the version sent. */
    _awaitCanary(job: BatchJob, member: BatchMember): void {
      const runner = runnerOf(job)!;
      const settle = (): boolean => {
        const s = member.state;
        if (s && !s.complete) return false;
        runner.waitingForCanary = false;
        if (s?.success === true) {
          logInfo(`Update job: ${member.name} verified, the others follow`);
        } else if (!job.cancelled) {
          job.halted = `${member.name} was not updated (${s?.result || 'Update failed'}); nothing was sent to the others`;
          logError(`Update job stopped: ${job.halted}`);
          for (const m of runner.queue) m.skipped = 'Not sent';
          runner.queue.length = 0;
        }
        this._pump(job);
        return true;
      };
      if (settle()) return;
      const stop = watch(
        () => member.state?.complete,
        () => {
          if (settle()) stop();
        },
      );
      runner.stops.push(stop);
    },

    _checkEnd(job: BatchJob): void {
      const runner = runnerOf(job);
      if (!runner || job.endedAt !== undefined) return;
      if (runner.active > 0 || runner.waitingForCanary) return;
      if (job.members.some((m) => m.state && !m.state.complete)) return;
      if (runner.queue.length > 0 && !job.cancelled && !job.halted) return;
      for (const m of runner.queue) m.skipped = job.cancelled ? 'Cancelled' : 'Not sent';
      runner.queue.length = 0;
      job.endedAt = Date.now();
      logInfo(`Update job ended: ${countsText(this.counts, false)}`);
      for (const stop of runner.stops.splice(0)) stop();
    },

    /** Stops sending: waiting devices are not sent to, uploads on the wire are cancelled. */
    cancelAll(): void {
      const job = this.job;
      if (!job || job.endedAt !== undefined) return;
      const app = useAppStore();
      job.cancelled = true;
      const runner = runnerOf(job)!;
      for (const m of runner.queue) m.skipped = 'Cancelled';
      runner.queue.length = 0;
      logInfo('Update job: cancel all');
      for (const m of job.members) if (m.state?.updating) app.cancelUpdate(m);
      this._checkEnd(job);
    },

    /**
     * Sends again to the job's failed and unsent devices: into the running
     * job's queue, or as a new job with the ended job's limit.
     */
    retryFailed(): Promise<void> {
      const job = this.job;
      if (!job) return Promise.resolve();
      const app = useAppStore();
      const again = job.members.filter((m) => {
        const record = app.devices.find((d) => sameDevice(m, d));
        const phase = memberPhase(m, record?.update);
        return phase === 'failed' || phase === 'skipped';
      });
      logInfo(`Update job: retry ${again.length} failed`);
      const runner = runnerOf(job);
      if (runner && job.endedAt === undefined && !job.cancelled && !job.halted) {
        for (const m of again) {
          delete m.state;
          delete m.skipped;
          runner.queue.push(m);
        }
        this._pump(job);
        return Promise.resolve();
      }
      const records = again
        .map((m) => app.devices.find((d) => sameDevice(m, d)))
        .filter((d): d is Device => d !== undefined);
      // A job stopped by its first device tries that one first again.
      return this.start(records, { canary: !!job.halted && job.canary, maxConcurrent: job.maxConcurrent });
    },

    /** Takes an ended job's bar away. */
    dismiss(): void {
      if (this.job && this.job.endedAt !== undefined) this.job = null;
    },
  },
});
