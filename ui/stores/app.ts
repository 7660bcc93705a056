// The UI's single state store: the device registry, the firmware catalogue,
// the device information query and the firmware update procedure.
import { defineStore } from 'pinia';
import { markRaw, reactive, toRaw } from 'vue';
import { host } from '../bridge/host';
import { shareBytes } from '../bridge/wire';
import type { HttpResponse } from '../bridge/types';
import type { Device, MdnsEntry, UpdateState } from './device';
import { deviceFromMdnsEntry, urlHost } from './device';
import type { QueryReply } from './deviceQuery';
import { fixDevice as completeDevice, websocketQuery as queryDevice } from './deviceQuery';
import type { FirmwareEntry } from './firmware';
import { FirmwareHelper } from './firmware';
import { errorText, logDebug, logError, logInfo } from './log';

export const UPLOAD_FAILED = 'FAIL: Internal App Error';
export const NO_NEW_FIRMWARE = 'No new firmware found';
/**
 * An upload fails when no byte moves either way for this long: a device that
 * took the connection and went silent would otherwise keep its row running for
 * ever. Generous, as a device may write the image before it answers.
 */
export const UPLOAD_STALL_SECONDS = 120;

interface AppState {
  devices: Device[];
  firmwareHelper: FirmwareHelper | null;
  vendor_id: number;
  link: string | null;
  isUpdatingDevices: boolean;
  /** The upload's stall limit in seconds (UPLOAD_STALL_SECONDS; tests shorten it). */
  uploadStallSeconds: number;
}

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
  if (typeof res.data === 'string' && res.data !== '') return res.data;
  return `Device refused the firmware (HTTP status ${res.status}) without a readable reason`;
}

// Uploads that run side by side share one read of the same image: a large
// file crosses the bridge once instead of once per device.
const firmwareReads = new Map<string, Promise<Uint8Array>>();
function readFirmwareFile(path: string): Promise<Uint8Array> {
  let read = firmwareReads.get(path);
  if (!read) {
    // The image goes to every device of an "Update All" unchanged.
    read = host().readFile(path).then(shareBytes);
    firmwareReads.set(path, read);
    const forget = () => firmwareReads.delete(path);
    read.then(forget, forget);
  }
  return read;
}

export const useAppStore = defineStore('app', {
  state: (): AppState => ({
    devices: [],
    firmwareHelper: null,
    vendor_id: 1,
    link: null,
    isUpdatingDevices: false,
    uploadStallSeconds: UPLOAD_STALL_SECONDS,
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
      this.firmwareHelper = markRaw(await FirmwareHelper.create());

      logInfo('registering MDNS listeners');
      const h = host();
      try {
        await h.mainWindow.listen<MdnsEntry>('MDNS_SCAN_ADD', (event) => {
          this.addMdnsEntry(event.payload).catch((e: unknown) => {
            logDebug(`Device announcement dropped: ${String(event.payload?.name)}: ${errorText(e)}`);
          });
        });
        await h.mainWindow.listen<string>('MDNS_SCAN_REMOVE', (event) => {
          this.removeId(event.payload);
        });
      } catch (e) {
        logError(`Error registering MDNS_SCAN_ADD listener ${errorText(e)}`);
      }

      logInfo('Starting MDNS browse');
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
      const offer = this.firmwareHelper?.getAvailableUpdate(device.software_id, device.firmwareVersion);
      device.hasNewFirmware = offer !== undefined;
      device.updateFirmwareVersion = offer?.version ?? '';

      // An empty serial means "unknown": such records are matched by host only.
      // The search reads the plain records: with a thousand devices, a search
      // through the reactive ones costs more than the rest of the announcement.
      const at = toRaw(this.devices).findIndex(
        (d) => (device.serial !== '' && d.serial === device.serial) || d.host === device.host,
      );
      if (at >= 0) this._updateDevice(this.devices[at], device);
      else this._addDevice(device);
    },

    removeId(service: string): void {
      const kept: Device[] = [];
      for (const d of this.devices) {
        if (d.service === service) logInfo(`Remove Device: ${d.id}`);
        else kept.push(d);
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
      stored.hasNewFirmware = incoming.hasNewFirmware;
      // Kept in step with hasNewFirmware, so a later upload never installs a stale or empty version.
      stored.updateFirmwareVersion = incoming.updateFirmwareVersion;
      if (stored.update?.complete) stored.update = null;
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
      logInfo(`updateFirmware: ${record.id}`);
      record.update = { updating: true, complete: false, result: '' };
      const state = record.update as UpdateState;
      try {
        const entry = this.firmwareHelper?.getAvailableUpdate(record.software_id, record.firmwareVersion);
        if (!entry) {
          logError(NO_NEW_FIRMWARE);
          throw new Error(NO_NEW_FIRMWARE);
        }
        const h = host();
        const body = await readFirmwareFile(entry.file.path);
        logInfo(`update firmware: ${record.name} ${record.ip}:${record.port} ${describeEntry(entry)} ${body.length}`);

        let response: HttpResponse;
        try {
          const client = await h.createHttpClient();
          try {
            response = await client.request({
              method: 'POST',
              url: `http://${urlHost(record.ip)}:${record.port}/api/firmware`,
              body,
              responseType: 'text',
              stallSeconds: this.uploadStallSeconds,
            });
          } finally {
            void client.drop().catch(() => {});
          }
        } catch (e) {
          state.success = false;
          state.result = UPLOAD_FAILED;
          logError(`upload error: ${errorText(e)}`);
          throw e;
        }

        const accepted = response.status >= 200 && response.status <= 299;
        if (accepted) {
          state.success = true;
          // The version actually sent; the record's offer may have been refreshed meanwhile.
          record.firmwareVersion = entry.version;
          record.hasNewFirmware = false;
          record.updateFirmwareVersion = '';
        } else {
          state.success = false;
          state.result = refusalText(response);
        }
        const responseText = typeof response.data === 'string' ? response.data : errorText(response.data);
        logInfo(`updateFirmware: id=${record.id} status=${response.status}, response=${responseText}`);
      } finally {
        state.complete = true;
        state.updating = false;
      }
    },

    async updateAll(): Promise<void> {
      const selected = this.vendorDevices.filter((d) => d.hasNewFirmware && !d.update?.updating);
      // All uploads run side by side; the first failure is reported while the others finish.
      await Promise.all(selected.map((d) => this.updateFirmware(d)));
    },
  },
});

export type AppStore = ReturnType<typeof useAppStore>;
