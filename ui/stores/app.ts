// The UI's single state store: the device registry, the firmware catalogue,
// the device information query and the firmware update procedure. The
// registry's rules are in registry.ts, the update's parts outside the store
// in updates.ts.
import { defineStore } from 'pinia';
import { markRaw, reactive, toRaw, type Raw } from 'vue';
import { host } from '../bridge/host';
import type { HttpResponse } from '../bridge/types';
import type { Device, MdnsEntry, UpdateState } from './device';
import { describeDevice, deviceFromMdnsEntry, isFirstGenAmp, urlHost } from './device';
import type { QueryReply } from './deviceQuery';
import {
  DEVICE_INFO_REQUEST,
  FIRMWARE_PATTERN,
  fixDevice as completeDevice,
  websocketQuery as queryDevice,
} from './deviceQuery';
import { FirmwareHelper } from './firmware';
import { updateReport, type ReportHeader, type ReportRow } from './report';
import { sortDevices } from '../composables/deviceListing';
import type { HistoryRecord } from './history';
import { historyContext, historyJob, historyJobs, historyWritten, newId, pendingUpdates, recordUpdate } from './history';
import { BACK_WITHOUT_VERSION, judgeReturn, sameVersion, type Judgement } from './verify';
import { useDiscoveryStore } from './discovery';
import { errorText, logDebug, logError, logInfo, logWarn } from './log';
import { emptyIsKept, sameDevice, sameList, sameProperties, zeroIsKept } from './registry';
import {
  ALREADY_RUNNING,
  BACK_LATE,
  CANCELLED,
  INTERRUPTED,
  NO_NEW_FIRMWARE,
  NOT_BACK,
  OUTCOMES_KEPT,
  PROGRESS_TICK_MS,
  RESTART_GRACE_SECONDS,
  UPLOAD_FAILED,
  UPLOAD_STALL_SECONDS,
  VERIFY_POLL_SECONDS,
  VERIFY_TIMEOUT_SECONDS,
  applyProgress,
  describeEntry,
  historyWriteOf,
  lastUpdateOf,
  newTracking,
  nowIso,
  refusalText,
  reportRowOf,
  trackedFromHistory,
  type TrackedUpdate,
  type UpdateTracking,
  type UploadRequest,
} from './updates';


const who = describeDevice;

interface AppState {
  devices: Device[];
  firmwareHelper: FirmwareHelper | null;
  vendor_id: number;
  link: string | null;
  isUpdatingDevices: boolean;
  /** The upload's stall limit in seconds (UPLOAD_STALL_SECONDS; tests shorten it). */
  uploadStallSeconds: number;
  /** How long an updated device may take to be seen again (VERIFY_TIMEOUT_SECONDS). */
  verifyTimeoutSeconds: number;
  /** Interval of the version query to a restarting first-generation amplifier, and of the query at a device's added address. */
  verifyPollSeconds: number;
  /** After this long, a device seen again counts as restarted (RESTART_GRACE_SECONDS). */
  restartGraceSeconds: number;
  /** Uploads in flight (a restarting device is not counted); the host is told each change. */
  runningUpdates: number;
  /** Devices restarting after an accepted image, not yet seen back. */
  restartingUpdates: number;
  /** The latest update outcomes in words, oldest first, for announcing. */
  outcomes: { id: number; text: string }[];
  /** Where the last update report was saved. */
  savedReport: string | null;
  /** The id of the latest outcome. */
  outcomeId: number;
  /** The host refused the running-updates count once: said once. */
  runningUnheard: boolean;
  tracking: Raw<UpdateTracking>;
}

export const useAppStore = defineStore('app', {
  state: (): AppState => ({
    devices: [],
    firmwareHelper: null,
    vendor_id: 1,
    link: null,
    isUpdatingDevices: false,
    uploadStallSeconds: UPLOAD_STALL_SECONDS,
    verifyTimeoutSeconds: VERIFY_TIMEOUT_SECONDS,
    verifyPollSeconds: VERIFY_POLL_SECONDS,
    restartGraceSeconds: RESTART_GRACE_SECONDS,
    runningUpdates: 0,
    restartingUpdates: 0,
    outcomes: [],
    savedReport: null,
    outcomeId: 0,
    runningUnheard: false,
    tracking: newTracking(),
  }),

  getters: {
    /** The records of this edition's vendor, in registry order. */
    vendorDevices(state): Device[] {
      return state.devices.filter((d) => d.vendor_id === state.vendor_id);
    },
  },

  actions: {
    async initialize(): Promise<void> {
      logInfo('AppStore: initializing');
      // A catalogue that cannot be built ends initialisation before discovery starts.
      try {
        this.firmwareHelper = markRaw(await FirmwareHelper.create());
      } catch (e) {
        logError(`AppStore: initialization failed: cannot build the firmware catalogue: ${errorText(e)}`);
        throw e;
      }

      await this.restoreHistory();

      logInfo('registering MDNS listeners');
      const h = host();
      try {
        await h.mainWindow.listen<MdnsEntry>('MDNS_SCAN_ADD', (event) => {
          this.addMdnsEntry(event.payload).catch((e: unknown) => {
            logWarn(`Device announcement dropped: ${String(event.payload?.name)} ${JSON.stringify(event.payload?.addresses ?? [])}: ${errorText(e)}`);
          });
        });
      } catch (e) {
        logError(`Error registering MDNS_SCAN_ADD listener ${errorText(e)}`);
      }
      try {
        await h.mainWindow.listen<string>('MDNS_SCAN_REMOVE', (event) => {
          this.removeId(event.payload);
        });
      } catch (e) {
        logError(`Error registering MDNS_SCAN_REMOVE listener ${errorText(e)}`);
      }

      logInfo('Starting MDNS browse');
      performance.mark('hm-browse-start'); // for bench/firstcard
      useDiscoveryStore().browseStarted(h.mainWindow.label);
      try {
        // Stays open for as long as the browse runs. The host takes the window
        // from the call itself; the argument is the window's plain form.
        await h.invoke('mdns_browse', { window: { label: h.mainWindow.label } });
        logInfo('MDNS browse started');
      } catch (e) {
        logError(`Error invoking "mdns_browse": ${errorText(e)}`);
      }
    },

    /**
     * Reads the last job and every update still waiting for its device back
     * from the kept history: their outcomes are on the rows again, and a
     * device seen again settles its waiting update.
     */
    async restoreHistory(): Promise<void> {
      let rows: HistoryRecord[];
      try {
        const [jobs, pending] = await Promise.all([historyJobs(1), pendingUpdates()]);
        rows = jobs.length > 0 ? await historyJob(jobs[0].job) : [];
        for (const p of pending) if (!rows.some((r) => r.id === p.id)) rows.push(p);
      } catch (e) {
        logWarn(`The update history cannot be read: ${errorText(e)}`);
        return;
      }
      const history = this._history();
      for (const r of rows) {
        if (history.some((t) => t.id === r.id)) continue;
        const tracked = trackedFromHistory(r);
        tracked.restored = true;
        history.push(tracked);
        if (r.outcome !== 'in progress') continue;
        if (!r.uploaded) {
          // Cut off mid-upload: what the device did with a part of an image is unknown.
          this._endUpdate(tracked, { success: false, result: INTERRUPTED });
          logWarn(`updateFirmware: ${who(tracked)}: ${INTERRUPTED}`);
          continue;
        }
        // Accepted before the app ended: the device's next sighting tells.
        Object.assign(tracked.state, { updating: true, complete: false, stage: 'restarting' });
        this._trackedList().push(tracked);
        logInfo(`updateFirmware: ${who(tracked)}: waiting for the device since the last run`);
        this._verify(tracked);
      }
      this._countRunning();
    },

    async addMdnsEntry(entry: MdnsEntry): Promise<void> {
      const device = deviceFromMdnsEntry(entry);
      logDebug(`Discovered Device: ${device.service}`);
      await this.fixDevice(device);

      // From here to the end nothing may wait: matching and merging must see
      // the registry as one step, so overlapping announcements end in one record.
      // An empty serial means "unknown": such records are matched by host only.
      // The search reads the plain records: with a thousand devices, a search
      // through the reactive ones costs more than the rest of the announcement.
      const at = toRaw(this.devices).findIndex((d) => sameDevice(device, d));
      const stored = at >= 0 ? this.devices[at] : undefined;

      // The offer follows the version the record ends up with: an announcement
      // without a version keeps the stored one, and so keeps its offer.
      const version = device.firmwareVersion !== '' ? device.firmwareVersion : (stored?.firmwareVersion ?? '');
      const offer = this.firmwareHelper?.getAvailableUpdate(device.software_id, version);
      device.hasNewFirmware = offer !== undefined;
      device.updateFirmwareVersion = offer?.version ?? '';

      if (stored) this._updateDevice(stored, device);
      else this._addDevice(device);

      const record = stored ?? this.devices[this.devices.length - 1];
      const tracked = this._trackedFor(record);
      if (tracked) {
        // The same update, whichever record the device has now.
        if (record.update !== tracked.state) record.update = tracked.state;
        tracked.ip = record.ip;
        tracked.port = record.port;
        if (tracked.serial === '') tracked.serial = record.serial;
        this._seen(tracked, device.firmwareVersion, tracked.reasked === true);
      } else this._lateReturn(record, device.firmwareVersion);
    },

    removeId(service: string): void {
      const kept: Device[] = [];
      for (const d of toRaw(this.devices)) {
        if (d.service !== service) {
          kept.push(d);
          continue;
        }
        const tracked = this._trackedFor(d);
        if (tracked && (tracked.state.stage === 'processing' || tracked.state.stage === 'restarting')) {
          // Gone after the image was sent: the restart has begun. The row stays
          // to tell what became of the device: back, back on the old version, or not back.
          tracked.wentAway = true;
          logInfo(`Device restarting: ${d.id} [${who(d)}]`);
          kept.push(d);
        } else logInfo(`Remove Device: ${d.id}`);
      }
      // A new array in one step: splicing the reactive one moves every later
      // record through the proxy, one change each.
      if (kept.length !== this.devices.length) this.devices = kept;
    },

    _addDevice(device: Device): void {
      logInfo(`Add Device: ${device.id}`);
      device.update = null;
      // The device's last kept update, from before the app started, is on its row again.
      const kept = lastUpdateOf(this._history(), device);
      if (kept?.restored && kept.state.complete) device.update = kept.state;
      this.devices.push(device);
    },

    _updateDevice(stored: Device, incoming: Device): void {
      logInfo(`Update Device: ${stored.id}`);
      for (const key of emptyIsKept) {
        if (incoming[key] !== '') stored[key] = incoming[key];
      }
      for (const key of zeroIsKept) {
        if (incoming[key] !== 0) stored[key] = incoming[key];
      }
      // The service and port of the latest announcement: a renamed device's
      // goodbye names its old service, and a moved service is reached on its new port.
      stored.service = incoming.service;
      stored.port = incoming.port;
      // The same lists again leave the record as it is: nothing on screen renders again.
      if (!sameList(stored.addresses, incoming.addresses)) stored.addresses = incoming.addresses;
      if (!sameProperties(stored.properties, incoming.properties)) stored.properties = incoming.properties;
      stored.hasNewFirmware = incoming.hasNewFirmware;
      // Kept in step with hasNewFirmware, so a later upload never installs a stale or empty version.
      stored.updateFirmwareVersion = incoming.updateFirmwareVersion;
      // A failure stays on its row until the device is updated again or the
      // user dismisses it; a success gives way to what the device reports.
      if (stored.update?.complete && stored.update.success === true) stored.update = null;
    },

    /** The user dismisses an ended update's outcome from its row. */
    dismissUpdate(device: Pick<Device, 'serial' | 'host'>): void {
      for (const d of this.devices) if (sameDevice(device, d) && d.update?.complete) d.update = null;
    },

    /** Cancels a running upload; the update ends failed with "Cancelled". */
    cancelUpdate(device: Pick<Device, 'serial' | 'host'>): boolean {
      const tracked = this._trackedFor(device);
      if (!tracked?.abort || (tracked.state.stage !== 'sending' && tracked.state.stage !== 'processing')) return false;
      logInfo(`updateFirmware: ${who(tracked)}: cancelling`);
      tracked.abort.abort();
      return true;
    },

    /** Devices "Update All" would update: newer firmware offered, none running. */
    updateCandidates(): Device[] {
      return this.vendorDevices.filter(
        (d) => d.hasNewFirmware && !d.update?.updating && !this._trackedFor(d)?.state.updating,
      );
    },

    /** Counts the uploads in flight and the devices restarting, and tells the host when either changed. */
    _countRunning(): void {
      const running = this._trackedList().filter((t) => t.state.updating);
      const restarting = running.filter((t) => t.state.stage === 'restarting').length;
      const count = running.length - restarting;
      if (count === this.runningUpdates && restarting === this.restartingUpdates) return;
      this.runningUpdates = count;
      this.restartingUpdates = restarting;
      host().setRunningUpdates(count, restarting).catch((e: unknown) => {
        // Said once: a host that refuses would be told at every upload.
        if (this.runningUnheard) return;
        this.runningUnheard = true;
        logWarn(`Cannot tell the host about running updates: ${errorText(e)}`);
      });
    },

    /** Opens a device's own page in the desktop's browser. */
    async openInBrowser(device: Pick<Device, 'ip'>): Promise<void> {
      const url = `http://${urlHost(device.ip)}/`;
      try {
        await host().openExternal(url);
      } catch (e) {
        logError(`Cannot open ${url}: ${errorText(e)}`);
        throw e;
      }
    },

    _announce(tracked: TrackedUpdate): void {
      const s = tracked.state;
      const text = s.success
        ? s.note === BACK_WITHOUT_VERSION
          ? `${tracked.name}: updated; ${BACK_WITHOUT_VERSION.toLowerCase()}`
          : `${tracked.name}: updated, running ${s.version ?? ''}`
        : `${tracked.name}: update failed: ${s.result || 'Update failed'}`;
      this.outcomes.push({ id: ++this.outcomeId, text });
      if (this.outcomes.length > OUTCOMES_KEPT) this.outcomes.splice(0, this.outcomes.length - OUTCOMES_KEPT);
    },

    _trackedList(): TrackedUpdate[] {
      return this.tracking.running;
    },

    _history(): TrackedUpdate[] {
      return this.tracking.history;
    },

    _showProgress(state: UpdateState, sent: number, total: number): void {
      const t = this.tracking;
      if (state.total === undefined || sent >= total) {
        t.pendingProgress.delete(state);
        applyProgress(state, sent, total);
        return;
      }
      t.pendingProgress.set(state, { sent, total });
      t.progressTimer ??= setTimeout(() => {
        t.progressTimer = undefined;
        for (const [s, p] of t.pendingProgress) if (s.stage === 'sending') applyProgress(s, p.sent, p.total);
        t.pendingProgress.clear();
      }, PROGRESS_TICK_MS);
    },

    /**
     * Stops every timer the store started: the progress tick, and each
     * update's wait for its device and its polls. For the end of the app or
     * of a test; the updates themselves are left as they are.
     */
    dispose(): void {
      const t = this.tracking;
      clearTimeout(t.progressTimer);
      t.progressTimer = undefined;
      t.pendingProgress.clear();
      for (const u of t.running) {
        clearTimeout(u.timer);
        clearInterval(u.poll);
        u.timer = undefined;
        u.poll = undefined;
      }
    },

    /**
     * Writes the update report of this vendor's devices, in the given order
     * (the screen's; name then IP without one), through the save dialog; the
     * saved path, or null when the user cancelled.
     */
    async saveReport(order?: readonly Device[]): Promise<string | null> {
      const history = this._history();
      const lastOf = (d: Pick<Device, 'serial' | 'host'>) => lastUpdateOf(history, d);
      const used: TrackedUpdate[] = [];
      const rows: ReportRow[] = (order ?? sortDevices(this.vendorDevices)).map((device) => {
        const last = lastOf(device);
        if (last) used.push(last);
        return reportRowOf(device, last);
      });
      // The devices of the latest job that are not listed now still belong in its report.
      const latestJob = history.at(-1)?.job;
      for (const t of history) {
        if (t.job !== latestJob || used.includes(t) || lastOf(t) !== t) continue;
        used.push(t);
        rows.push(reportRowOf(undefined, t));
      }
      const csv = updateReport(await this._reportHeader(used), rows);
      const stamp = nowIso().replace(/[:.]/g, '-');
      try {
        const path = await host().saveFile(`update-report-${stamp}.csv`, new TextEncoder().encode(csv));
        if (path === null) logInfo('Update report not saved: cancelled');
        else logInfo(`Update report saved: ${path}`);
        if (path !== null) this.savedReport = path;
        return path;
      } catch (e) {
        logError(`Update report not saved: ${errorText(e)}`);
        throw e;
      }
    },

    /** The report's header for the given updates: the images as the history read them, the job's times. */
    async _reportHeader(updates: readonly TrackedUpdate[]): Promise<ReportHeader> {
      const h = host();
      const images = new Map<string, string>();
      let appVersion = '';
      let computer = '';
      try {
        await historyWritten();
        appVersion = await h.appVersion();
        computer = (await historyContext()).computer;
        for (const job of new Set(updates.map((t) => t.job))) {
          for (const r of await historyJob(job)) {
            if (r.image && updates.some((t) => t.id === r.id)) images.set(r.image, r.image_sha256);
          }
        }
      } catch (e) {
        logWarn(`The update report misses details: ${errorText(e)}`);
      }
      const times = (pick: (t: TrackedUpdate) => string | undefined) =>
        updates.map(pick).filter((x): x is string => !!x).sort((a, b) => Date.parse(a) - Date.parse(b));
      return {
        appVersion,
        computer,
        images: [...images].map(([name, sha256]) => ({ name, sha256 })),
        timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone ?? '',
        jobStarted: times((t) => t.state.times?.started)[0] ?? '',
        jobFinished: updates.some((t) => !t.state.complete) ? '' : (times((t) => t.state.times?.ended).at(-1) ?? ''),
      };
    },

    _trackedFor(d: Pick<Device, 'serial' | 'host'>): TrackedUpdate | undefined {
      return this._trackedList().find((t) => sameDevice(t, d));
    },

    /** The device has been seen, with the version it reports, while its update runs. */
    _seen(tracked: TrackedUpdate, version: string, asked = false): void {
      const state = tracked.state;
      if (state.stage !== 'restarting') return;
      const answered = Date.parse(state.times?.answered ?? '');
      // A device asked directly answers before its restart too: only its silence in between tells.
      const back = tracked.wentAway || (!asked && !(Date.now() - answered < this.restartGraceSeconds * 1000));
      // Otherwise, an announcement from before the restart: keep waiting.
      this._settle(tracked, judgeReturn(state.version ?? '', state.from ?? '', version, back), version);
    },

    _settle(tracked: TrackedUpdate, j: Judgement, version: string): void {
      if (j.kind === 'wait') return;
      if (j.kind === 'old') {
        // Back from its restart on another version: the image did not take.
        const result = `The device still runs ${j.version} after the update`;
        tracked.after = version;
        this._endUpdate(tracked, { success: false, stillOld: true, result });
        logError(`updateFirmware: ${who(tracked)}: ${result}`);
        return;
      }
      tracked.after = version;
      const note = j.kind === 'back' ? j.note : undefined;
      this._endUpdate(tracked, { success: true, verified: true, ...(note ? { note } : {}) });
      logInfo(`updateFirmware: ${who(tracked)}: verified, ${note ?? `running ${version}`}`);
    },

    /** A device given up on (not back, or back on the old version) that now runs the version sent. */
    _lateReturn(record: Device, version: string): void {
      if (version === '') return;
      const last = lastUpdateOf(this._history(), record);
      const s = last?.state;
      if (!last || !s?.complete || !(s.notBack || s.stillOld) || !sameVersion(version, s.version ?? '')) return;
      s.success = true;
      s.verified = true;
      s.notBack = false;
      s.stillOld = false;
      s.result = '';
      s.note = BACK_LATE;
      if (s.times) s.times.ended = nowIso();
      last.after = version;
      last.ip = record.ip || last.ip;
      record.update = s;
      logInfo(`updateFirmware: ${who(last)}: verified, back late running ${version}`);
      this._announce(last);
      recordUpdate(historyWriteOf(last));
    },

    _endUpdate(tracked: TrackedUpdate, outcome: Partial<UpdateState>): void {
      clearTimeout(tracked.timer);
      clearInterval(tracked.poll);
      const list = this._trackedList();
      const at = list.indexOf(tracked);
      if (at >= 0) list.splice(at, 1);
      const state = tracked.state;
      Object.assign(state, outcome);
      // Every outcome has its time, failures included.
      if (state.times && !state.times.ended) state.times.ended = nowIso();
      delete state.stage;
      delete state.sent;
      delete state.total;
      state.complete = true;
      state.updating = false;
      tracked.abort = undefined;
      this._countRunning();
      this._announce(tracked);
      recordUpdate(historyWriteOf(tracked));
    },

    /** After an accepted image: wait for the device to come back and say what it runs. */
    _verify(tracked: TrackedUpdate): void {
      tracked.timer = setTimeout(() => {
        // Never seen gone and still listed: a restart too quick to show; judge what it reports.
        const listed = tracked.wentAway ? undefined : this.devices.find((d) => sameDevice(tracked, d));
        if (listed) {
          const s = tracked.state;
          const j = judgeReturn(s.version ?? '', s.from ?? '', listed.firmwareVersion, true);
          if (j.kind !== 'wait') return this._settle(tracked, j, listed.firmwareVersion);
        }
        this._endUpdate(tracked, { success: false, notBack: true, result: NOT_BACK });
        logError(`updateFirmware: ${who(tracked)}: ${NOT_BACK}`);
      }, this.verifyTimeoutSeconds * 1000);
      if (!tracked.firstGen) {
        // Added by address, perhaps on another subnet: it may never announce
        // its return by multicast, so its address is asked until it answers.
        tracked.poll = setInterval(() => {
          if (tracked.polling || tracked.state.stage !== 'restarting') return;
          const discovery = useDiscoveryStore();
          const listed = this.devices.find((d) => sameDevice(tracked, d));
          const addresses = discovery.addressesOf(listed?.service ?? '', tracked.ip);
          if (!addresses.length) return;
          // Its answers arrive as announcements, before the query ends.
          tracked.reasked = true;
          tracked.polling = true;
          discovery
            .askAgain(addresses)
            .then((answered) => {
              if (!answered) tracked.wentAway = true;
            })
            .finally(() => {
              tracked.polling = false;
            });
        }, this.verifyPollSeconds * 1000);
        return;
      }
      // A first-generation amplifier can be asked what it runs.
      tracked.poll = setInterval(() => {
        if (tracked.polling) return;
        tracked.polling = true;
        this.websocketQuery(tracked.ip, tracked.port, DEVICE_INFO_REQUEST)
          .then((reply) => {
            const m = typeof reply === 'string' ? FIRMWARE_PATTERN.exec(reply) : null;
            if (!m || tracked.state.stage !== 'restarting') return;
            const version = m[1];
            const wasBack = tracked.wentAway || sameVersion(version, tracked.state.version ?? '');
            this._seen(tracked, version, true);
            if (wasBack) {
              for (const d of this.devices) {
                if (!sameDevice(tracked, d)) continue;
                const offer = this.firmwareHelper?.getAvailableUpdate(d.software_id, version);
                d.firmwareVersion = version;
                d.hasNewFirmware = offer !== undefined;
                d.updateFirmwareVersion = offer?.version ?? '';
              }
            }
          })
          .catch(() => {
            tracked.wentAway = true;
          })
          .finally(() => {
            tracked.polling = false;
          });
      }, this.verifyPollSeconds * 1000);
    },

    websocketQuery(ip: string, port: number, text: string): Promise<QueryReply> {
      return queryDevice(ip, port, text);
    },

    fixDevice(device: Device): Promise<void> {
      return completeDevice(device, (ip, port, text) => this.websocketQuery(ip, port, text));
    },

    /** `job` groups the updates of one "Update All"; without it the update is a job of its own. */
    async updateFirmware(device: Device, job?: string): Promise<void> {
      // The views hand in store records; reactive() keeps every change visible
      // also when a plain record is passed.
      const record = reactive(device) as Device;
      if (this._trackedFor(record)?.state.updating) {
        // One image at a time: a second upload would flash the device twice.
        logError(`updateFirmware: ${who(record)}: ${ALREADY_RUNNING}`);
        throw new Error(ALREADY_RUNNING);
      }
      logInfo(`updateFirmware: ${record.id} [${who(record)}]`);
      const state = reactive<UpdateState>({
        updating: true,
        complete: false,
        result: '',
        stage: 'sending',
        from: record.firmwareVersion,
        times: { started: nowIso() },
      }) as UpdateState;
      record.update = state;
      const jobId = job ?? newId('job');
      const seq = (this.tracking.jobSeq.get(jobId) ?? 0) + 1;
      this.tracking.jobSeq.set(jobId, seq);
      const tracked: TrackedUpdate = {
        id: newId('update'),
        job: jobId,
        jobKind: job ? 'all' : 'single',
        seq,
        name: record.name,
        serial: record.serial,
        host: record.host,
        ip: record.ip,
        port: record.port,
        model: record.model,
        state,
        firstGen: isFirstGenAmp(record),
        wentAway: false,
        abort: new AbortController(),
      };
      this._trackedList().push(tracked);
      this._history().push(tracked);
      this._countRunning();
      let verifying = false;
      try {
        const entry = this.firmwareHelper?.getAvailableUpdate(record.software_id, record.firmwareVersion);
        if (!entry) {
          logError(`${NO_NEW_FIRMWARE} [${who(record)}]`);
          throw new Error(NO_NEW_FIRMWARE);
        }
        state.version = entry.version;
        tracked.imagePath = entry.file.path;
        recordUpdate(historyWriteOf(tracked));
        const h = host();
        // The host reads the image itself, once for all uploads in flight;
        // the page holds only its path and size.
        const size = await h.fileSize(entry.file.path);
        logInfo(`update firmware: ${record.name} (serial ${record.serial || 'unknown'}) ${record.ip}:${record.port} ${describeEntry(entry)} ${size}`);

        let response: HttpResponse;
        try {
          const client = await h.createHttpClient();
          try {
            const request: UploadRequest = {
              method: 'POST',
              url: `http://${urlHost(record.ip)}:${record.port}/api/firmware`,
              bodyFile: entry.file.path,
              responseType: 'text',
              stallSeconds: this.uploadStallSeconds,
              signal: tracked.abort?.signal,
              onUploadProgress: (sent: number, total: number) => {
                if (state.stage !== 'sending' || !(total > 0)) return;
                this._showProgress(state, Math.min(Math.max(0, sent), total), total);
              },
            };
            response = await client.request(request);
          } finally {
            void client.drop().catch(() => {});
          }
        } catch (e) {
          state.success = false;
          if (tracked.abort?.signal.aborted) {
            state.result = CANCELLED;
            state.cancelled = true;
          } else {
            state.result = UPLOAD_FAILED;
            // The host's own words say what went wrong on the wire.
            state.cause = errorText(e);
          }
          if (state.times) state.times.answered = nowIso();
          logError(`upload error: ${errorText(e)} [${who(record)}]`);
          throw e;
        }
        if (state.times) state.times.answered = nowIso();

        const accepted = response.status >= 200 && response.status <= 299;
        const responseText = typeof response.data === 'string' ? response.data : errorText(response.data);
        logInfo(`updateFirmware: id=${record.id} status=${response.status}, response=${responseText} [${who(record)}]`);
        if (accepted) {
          // Accepted is not flashed: the device now writes the image and
          // restarts, and only what it reports afterwards tells the outcome.
          state.stage = 'restarting';
          delete state.sent;
          delete state.total;
          tracked.abort = undefined;
          this._countRunning();
          verifying = true;
          recordUpdate(historyWriteOf(tracked));
          this._verify(tracked);
        } else {
          state.success = false;
          state.refused = true;
          state.result = refusalText(response);
          // The answer itself is in the line above; a reason of our own gets its own line.
          if (state.result !== `Device answered ${response.status}: ${responseText}`) logWarn(`updateFirmware: id=${record.id} refused: ${state.result} [${who(record)}]`);
        }
      } catch (e) {
        if (!state.result) tracked.failure = errorText(e);
        throw e;
      } finally {
        if (!verifying) this._endUpdate(tracked, {});
      }
    },

    /** Updates the given devices (every candidate when none are given) side by side. */
    async updateAll(devices?: readonly Device[]): Promise<void> {
      const candidates = this.updateCandidates();
      const selected = devices ? candidates.filter((c) => devices.some((d) => sameDevice(d, c))) : candidates;
      // All uploads run side by side; the first failure is reported while the others finish.
      // Each row's verification goes on after its upload has ended.
      const job = newId('job');
      await Promise.all(selected.map((d) => this.updateFirmware(d, job)));
    },
  },
});

export type AppStore = ReturnType<typeof useAppStore>;
