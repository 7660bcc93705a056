// The UI's single state store: the device registry, the firmware catalogue,
// the device information query and the firmware update procedure.
import { defineStore } from 'pinia';
import { markRaw, reactive, toRaw } from 'vue';
import { host } from '../bridge/host';
import type { HttpRequest, HttpResponse } from '../bridge/types';
import type { Device, MdnsEntry, UpdateState } from './device';
import { deviceFromMdnsEntry, isFirstGenAmp, urlHost } from './device';
import type { QueryReply } from './deviceQuery';
import {
  DEVICE_INFO_REQUEST,
  FIRMWARE_PATTERN,
  fixDevice as completeDevice,
  websocketQuery as queryDevice,
} from './deviceQuery';
import type { FirmwareEntry } from './firmware';
import { FirmwareHelper } from './firmware';
import { updateReport } from './report';
import { useDiscoveryStore } from './discovery';
import { errorText, logDebug, logError, logInfo, logWarn } from './log';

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
/** How many update outcomes the page keeps for its live region. */
const OUTCOMES_KEPT = 5;

/** The upload request with the host's optional extras (progress, answer limit, cancelling). */
type UploadRequest = HttpRequest & {
  maxResponseBytes?: number;
  onUploadProgress?: (sent: number, total: number) => void;
  signal?: AbortSignal;
};

/**
 * An update followed per device rather than per record: a device that is
 * announced again during its update gets a fresh record, which must show the
 * same update and must not be flashed a second time.
 */
interface TrackedUpdate {
  name: string;
  serial: string;
  host: string;
  ip: string;
  port: number;
  state: UpdateState;
  firstGen: boolean;
  /** Seen gone since the image was sent: its next sighting is the restarted device. */
  wentAway: boolean;
  timer?: ReturnType<typeof setTimeout>;
  poll?: ReturnType<typeof setInterval>;
  polling?: boolean;
  /** Aborts the upload while it is in flight. */
  abort?: AbortController;
}

const trackedUpdates = new WeakMap<object, TrackedUpdate[]>();
/** Every update of the store's life, running or ended, for the report. */
const updateHistory = new WeakMap<object, TrackedUpdate[]>();

/** The registry's own match rule: the same non-empty serial, or the same host. */
function sameDevice(t: Pick<Device, 'serial' | 'host'>, d: Pick<Device, 'serial' | 'host'>): boolean {
  return (t.serial !== '' && t.serial === d.serial) || t.host === d.host;
}

const nowIso = (): string => new Date().toISOString();

// Upload progress reaches the rows at most four times a second, every row in
// the same frame: each change of a progress ring repaints the page, and a
// hundred repaints a second took a core from the very uploads they showed.
// The first and the last report of an upload are shown at once.
const PROGRESS_TICK_MS = 250;
const pendingProgress = new Map<UpdateState, { sent: number; total: number }>();
let progressTimer: ReturnType<typeof setTimeout> | undefined;

function applyProgress(state: UpdateState, sent: number, total: number): void {
  state.sent = sent;
  state.total = total;
  // All bytes out: the device is working on the file now.
  if (sent >= total) state.stage = 'processing';
}

function showProgress(state: UpdateState, sent: number, total: number): void {
  if (state.total === undefined || sent >= total) {
    pendingProgress.delete(state);
    applyProgress(state, sent, total);
    return;
  }
  pendingProgress.set(state, { sent, total });
  progressTimer ??= setTimeout(() => {
    progressTimer = undefined;
    for (const [s, p] of pendingProgress) if (s.stage === 'sending') applyProgress(s, p.sent, p.total);
    pendingProgress.clear();
  }, PROGRESS_TICK_MS);
}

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
  /** Interval of the version query to a restarting first-generation amplifier. */
  verifyPollSeconds: number;
  /** Uploads in flight (a restarting device is not counted); the host is told each change. */
  runningUpdates: number;
  /** The latest update outcomes in words, oldest first, for announcing. */
  outcomes: { id: number; text: string }[];
}

let outcomeId = 0;
let runningUnheard = false;

const emptyIsKept = [
  'name',
  'host',
  'ip',
  'vendor',
  'model',
  'device_class',
  'device_type',
  'api_version',
  'serial',
  'firmwareVersion',
] as const;
const zeroIsKept = ['software_id', 'vendor_id', 'model_id'] as const;

function describeEntry(entry: FirmwareEntry): string {
  return `${entry.file.name ?? entry.file.path} (version ${entry.version}, ${entry.file.path})`;
}

/** The reason shown for a refused upload; the device's own text when it gave one. */
function refusalText(res: HttpResponse): string {
  if (res.status >= 300 && res.status <= 399) {
    // The host follows no redirect: the image went nowhere else.
    const location = res.headers?.location ?? '';
    return `Device answered ${res.status} and asked to go to ${location}; the firmware was not sent there`;
  }
  if (typeof res.data === 'string' && res.data !== '') return res.data;
  return `Device refused the firmware (HTTP status ${res.status}) without a readable reason`;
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
    runningUpdates: 0,
    outcomes: [],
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

      logInfo('registering MDNS listeners');
      const h = host();
      try {
        await h.mainWindow.listen<MdnsEntry>('MDNS_SCAN_ADD', (event) => {
          this.addMdnsEntry(event.payload).catch((e: unknown) => {
            logWarn(`Device announcement dropped: ${String(event.payload?.name)}: ${errorText(e)}`);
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
        this._seen(tracked, device.firmwareVersion);
      }
    },

    removeId(service: string): void {
      const kept: Device[] = [];
      for (const d of this.devices) {
        if (d.service !== service) {
          kept.push(d);
          continue;
        }
        const tracked = this._trackedFor(d);
        if (tracked && (tracked.state.stage === 'processing' || tracked.state.stage === 'restarting')) {
          // Gone after the image was sent: the restart has begun. The row stays
          // to tell what became of the device: back, back on the old version, or not back.
          tracked.wentAway = true;
          logInfo(`Device restarting: ${d.id}`);
          kept.push(d);
        } else logInfo(`Remove Device: ${d.id}`);
      }
      if (kept.length !== this.devices.length) this.devices.splice(0, this.devices.length, ...kept);
    },

    _addDevice(device: Device): void {
      logInfo(`Add Device: ${device.id}`);
      device.update = null;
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
      logInfo(`updateFirmware: ${tracked.host}: cancelling`);
      tracked.abort.abort();
      return true;
    },

    /** Devices "Update All" would update: newer firmware offered, none running. */
    updateCandidates(): Device[] {
      return this.vendorDevices.filter(
        (d) => d.hasNewFirmware && !d.update?.updating && !this._trackedFor(d)?.state.updating,
      );
    },

    /** Counts the uploads in flight and tells the host when the number changed. */
    _countRunning(): void {
      const count = this._trackedList().filter((t) => t.state.updating && t.state.stage !== 'restarting').length;
      if (count === this.runningUpdates) return;
      this.runningUpdates = count;
      host().setRunningUpdates(count).catch((e: unknown) => {
        // Said once: a host that refuses would be told at every upload.
        if (runningUnheard) return;
        runningUnheard = true;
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
        ? `${tracked.name}: updated, running ${s.version ?? ''}`
        : `${tracked.name}: update failed: ${s.result || 'Update failed'}`;
      this.outcomes.push({ id: ++outcomeId, text });
      if (this.outcomes.length > OUTCOMES_KEPT) this.outcomes.splice(0, this.outcomes.length - OUTCOMES_KEPT);
    },

    _trackedList(): TrackedUpdate[] {
      const key = toRaw(this.$state);
      let list = trackedUpdates.get(key);
      if (!list) trackedUpdates.set(key, (list = []));
      return list;
    },

    _history(): TrackedUpdate[] {
      const key = toRaw(this.$state);
      let list = updateHistory.get(key);
      if (!list) updateHistory.set(key, (list = []));
      return list;
    },

    /**
     * Writes the update report of this vendor's devices through the save
     * dialog; the saved path, or null when the user cancelled.
     */
    async saveReport(): Promise<string | null> {
      const history = this._history();
      const rows = this.vendorDevices.map((device) => {
        // The latest update of the device, also after an announcement cleared it from the record.
        const last = [...history].reverse().find((t) => sameDevice(t, device));
        return { device, update: last?.state ?? device.update ?? null };
      });
      const csv = updateReport(rows);
      const stamp = nowIso().replace(/[:.]/g, '-');
      try {
        const path = await host().saveFile(`update-report-${stamp}.csv`, new TextEncoder().encode(csv));
        if (path === null) logInfo('Update report not saved: cancelled');
        else logInfo(`Update report saved: ${path}`);
        return path;
      } catch (e) {
        logError(`Update report not saved: ${errorText(e)}`);
        throw e;
      }
    },

    _trackedFor(d: Pick<Device, 'serial' | 'host'>): TrackedUpdate | undefined {
      return this._trackedList().find((t) => sameDevice(t, d));
    },

    /** The device has been seen reporting a version while its update runs. */
    _seen(tracked: TrackedUpdate, version: string): void {
      const state = tracked.state;
      if (state.stage !== 'restarting' || version === '') return;
      if (version === state.version) {
        this._endUpdate(tracked, { success: true, verified: true });
        logInfo(`updateFirmware: ${tracked.host} verified, running ${version}`);
      } else if (tracked.wentAway) {
        // Back from its restart on another version: the image did not take.
        const result = `The device still runs ${version} after the update`;
        this._endUpdate(tracked, { success: false, result });
        logError(`updateFirmware: ${tracked.host}: ${result}`);
      }
      // Otherwise an announcement from before the restart: keep waiting.
    },

    _endUpdate(tracked: TrackedUpdate, outcome: Partial<UpdateState>): void {
      clearTimeout(tracked.timer);
      clearInterval(tracked.poll);
      const list = this._trackedList();
      const at = list.indexOf(tracked);
      if (at >= 0) list.splice(at, 1);
      const state = tracked.state;
      Object.assign(state, outcome);
      if (state.times && state.stage === 'restarting') state.times.ended = nowIso();
      delete state.stage;
      delete state.sent;
      delete state.total;
      state.complete = true;
      state.updating = false;
      tracked.abort = undefined;
      this._countRunning();
      this._announce(tracked);
    },

    /** After an accepted image: wait for the device to come back and say what it runs. */
    _verify(tracked: TrackedUpdate): void {
      tracked.timer = setTimeout(() => {
        this._endUpdate(tracked, { success: false, notBack: true, result: NOT_BACK });
        logError(`updateFirmware: ${tracked.host}: ${NOT_BACK}`);
      }, this.verifyTimeoutSeconds * 1000);
      if (!tracked.firstGen) return;
      // A first-generation amplifier can be asked what it runs.
      tracked.poll = setInterval(() => {
        if (tracked.polling) return;
        tracked.polling = true;
        this.websocketQuery(tracked.ip, tracked.port, DEVICE_INFO_REQUEST)
          .then((reply) => {
            const m = typeof reply === 'string' ? FIRMWARE_PATTERN.exec(reply) : null;
            if (!m || tracked.state.stage !== 'restarting') return;
            const version = m[1];
            const wasBack = tracked.wentAway || version === tracked.state.version;
            this._seen(tracked, version);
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

    async updateFirmware(device: Device): Promise<void> {
      // The views hand in store records; reactive() keeps every change visible
      // also when a plain record is passed.
      const record = reactive(device) as Device;
      if (this._trackedFor(record)?.state.updating) {
        // One image at a time: a second upload would flash the device twice.
        logError(`updateFirmware: ${record.id}: ${ALREADY_RUNNING}`);
        throw new Error(ALREADY_RUNNING);
      }
      logInfo(`updateFirmware: ${record.id}`);
      const state = reactive<UpdateState>({
        updating: true,
        complete: false,
        result: '',
        stage: 'sending',
        from: record.firmwareVersion,
        times: { started: nowIso() },
      }) as UpdateState;
      record.update = state;
      const tracked: TrackedUpdate = {
        name: record.name,
        serial: record.serial,
        host: record.host,
        ip: record.ip,
        port: record.port,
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
          logError(NO_NEW_FIRMWARE);
          throw new Error(NO_NEW_FIRMWARE);
        }
        state.version = entry.version;
        const h = host();
        // The host reads the image itself, once for all uploads in flight;
        // the page holds only its path and size.
        const size = await h.fileSize(entry.file.path);
        logInfo(`update firmware: ${record.name} ${record.ip}:${record.port} ${describeEntry(entry)} ${size}`);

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
                showProgress(state, Math.min(Math.max(0, sent), total), total);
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
          logError(`upload error: ${errorText(e)}`);
          throw e;
        }
        if (state.times) state.times.answered = nowIso();

        const accepted = response.status >= 200 && response.status <= 299;
        const responseText = typeof response.data === 'string' ? response.data : errorText(response.data);
        logInfo(`updateFirmware: id=${record.id} status=${response.status}, response=${responseText}`);
        if (accepted) {
          // Accepted is not flashed: the device now writes the image and
          // restarts, and only what it reports afterwards tells the outcome.
          state.stage = 'restarting';
          delete state.sent;
          delete state.total;
          tracked.abort = undefined;
          this._countRunning();
          verifying = true;
          this._verify(tracked);
        } else {
          state.success = false;
          state.refused = true;
          state.result = refusalText(response);
          // The answer itself is in the line above; a reason of our own gets its own line.
          if (state.result !== responseText) logWarn(`updateFirmware: id=${record.id} refused: ${state.result}`);
        }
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
      await Promise.all(selected.map((d) => this.updateFirmware(d)));
    },
  },
});

export type AppStore = ReturnType<typeof useAppStore>;
