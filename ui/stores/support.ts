// What a technician hands to support: the list of every device seen, as CSV,
// and the devices for the host's diagnostics archive. The host's menu asks
// for either by an event (main.ts listens, and loads this when asked).
import { host } from '../bridge/host';
import { sortDevices } from '../composables/deviceListing';
import { useAppStore } from './app';
import type { Device } from './device';
import { errorText, logError, logInfo } from './log';
import { csvField } from './report';

/** File › Export Device List… */
export const EXPORT_DEVICE_LIST_EVENT = 'menu://export-device-list';
/** Help › Save Diagnostics… */
export const SAVE_DIAGNOSTICS_EVENT = 'menu://save-diagnostics';

export const DEVICE_LIST_COLUMNS = ['Name', 'Vendor', 'Model', 'Serial', 'Firmware', 'IP addresses', 'Host name'] as const;

const addressesOf = (d: Device): string[] => (d.addresses && d.addresses.length > 0 ? d.addresses : d.ip ? [d.ip] : []);

/** Every device, this vendor's and the others', in the lists' order (name, then IP). */
export function deviceListCsv(devices: readonly Device[]): string {
  const line = (cells: readonly string[]) => cells.map(csvField).join(',');
  const lines = [line(DEVICE_LIST_COLUMNS)];
  for (const d of sortDevices(devices)) {
    lines.push(line([d.name, d.vendor, d.model, d.serial, d.firmwareVersion, addressesOf(d).join(' '), d.host]));
  }
  return lines.join('\r\n') + '\r\n';
}

/** One device as the diagnostics archive keeps it: what the page made of it and its TXT record. */
export function diagnosticsDevice(d: Device) {
  return {
    name: d.name,
    service: d.service,
    host: d.host,
    port: d.port,
    ip: d.ip,
    addresses: addressesOf(d),
    vendor: d.vendor,
    vendor_id: d.vendor_id,
    software_id: d.software_id,
    model: d.model,
    model_id: d.model_id,
    serial: d.serial,
    firmwareVersion: d.firmwareVersion,
    updateFirmwareVersion: d.hasNewFirmware ? d.updateFirmwareVersion : '',
    properties: { ...(d.properties ?? {}) },
  };
}

const stamp = () => new Date().toISOString().replace(/[:.]/g, '-');

/** Saves the device list through the save dialog; the path, or null when cancelled. */
export async function saveDeviceList(devices: readonly Device[]): Promise<string | null> {
  const csv = deviceListCsv(devices);
  try {
    const path = await host().saveFile(`device-list-${stamp()}.csv`, new TextEncoder().encode(csv));
    logInfo(path === null ? 'Device list not saved: cancelled' : `Device list saved: ${path}`);
    return path;
  } catch (e) {
    logError(`Device list not saved: ${errorText(e)}`);
    throw e;
  }
}

/** Hands the devices to the host, which asks where and writes the diagnostics archive. */
export async function saveDiagnostics(devices: readonly Device[]): Promise<string | null> {
  try {
    return await host().invoke<string | null>('hm:diagnostics|save', { devices: devices.map(diagnosticsDevice) });
  } catch (e) {
    logError(`Diagnostics not saved: ${errorText(e)}`);
    throw e;
  }
}

/** Answers one request of the host's menu with the store's devices. */
export async function answerSupportRequest(event: string): Promise<void> {
  const devices = useAppStore().devices;
  // Failures are logged where they happen; the menu has no one to tell.
  if (event === EXPORT_DEVICE_LIST_EVENT) await saveDeviceList(devices).catch(() => null);
  else if (event === SAVE_DIAGNOSTICS_EVENT) await saveDiagnostics(devices).catch(() => null);
}
