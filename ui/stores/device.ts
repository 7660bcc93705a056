// The UI's record of one device, how it is read from a discovery announcement,
// and the rules that follow from its model id.

/** One resolved DNS-SD service as the native side reports it. */
export interface MdnsEntry {
  name: string;
  host: string;
  port: number;
  addresses: string[];
  properties: Record<string, string>;
}

/** What a running update is doing. */
export type UpdateStage = 'sending' | 'processing' | 'restarting';

/** When each step of an update happened (ISO 8601, UTC). */
export interface UpdateTimes {
  started: string;
  /** The device answered the upload (accepted or refused), or the upload failed. */
  answered?: string;
  /** The outcome became known: verified, still the old version, or not back in time. */
  ended?: string;
}

/** State of one device's firmware update. */
export interface UpdateState {
  /** The procedure is running: sending, the device processing, or restarting. */
  updating: boolean;
  /** The procedure has ended. */
  complete: boolean;
  /** Empty, or the reason of a failure. */
  result: string;
  /** Absent until the outcome is known; true only once the device runs the version sent. */
  success?: boolean;
  /** The running part of the update. */
  stage?: UpdateStage;
  /** Bytes of the image sent so far, and the image's size, while sending. */
  sent?: number;
  total?: number;
  /** The version being installed, and the one the device ran before. */
  version?: string;
  from?: string;
  /** The device came back with the version that was sent. */
  verified?: boolean;
  /** The device was not seen again within the store's verification time. */
  notBack?: boolean;
  /** The device answered the upload with a refusal. */
  refused?: boolean;
  /** What the host said when the upload itself failed (its transport error). */
  cause?: string;
  /** The user cancelled the upload. */
  cancelled?: boolean;
  /** The device came back on another version than the one sent. */
  stillOld?: boolean;
  /** What else is known of the outcome (a device that reports no version, a late return). */
  note?: string;
  times?: UpdateTimes;
}

export interface Device {
  id: string;
  service: string;
  name: string;
  host: string;
  ip: string;
  port: number;
  software_id: number;
  vendor_id: number;
  model_id: number;
  vendor: string;
  model: string;
  serial: string;
  device_class: string;
  device_type: string;
  api_version: string;
  firmwareVersion: string;
  hasNewFirmware: boolean;
  updateFirmwareVersion: string;
  /** None (null) until an update is started. */
  update: UpdateState | null;
  /** Every address and TXT property of the latest announcement, for support. */
  addresses?: string[];
  properties?: Record<string, string>;
}

/** How log lines name a device: its name, serial and address. */
export function describeDevice(d: { name: string; serial: string; ip: string }): string {
  return `${d.name} (serial ${d.serial || 'unknown'}, ${d.ip})`;
}

export const SERVICE_SUFFIX = '._velconnect';
const LOCAL_SUFFIX = '.local.';
const MODEL_LONG_PREFIX = 'Heliomark Connect ';
const MODEL_SHORT_PREFIX = 'HMc';
/** Devices announcing this vendor ID are first-party wireless units of vendor 1. */
const WS1_VENDOR_ID = 10001;

/** First-generation amplifiers may lack serial and firmware version in their announcement. */
export function isFirstGenAmp(d: Pick<Device, 'device_class' | 'device_type'>): boolean {
  return d.device_class === 'amp_g1' || d.device_type === 'VelAmpControl';
}

const asText = (v: unknown): string => (typeof v === 'string' ? v : '');

function ownProperty(props: unknown, key: string): unknown {
  if (props === null || typeof props !== 'object') return undefined;
  return Object.prototype.hasOwnProperty.call(props, key)
    ? (props as Record<string, unknown>)[key]
    : undefined;
}

/** A text TXT property, or "" when missing or empty. */
export function readTextProperty(props: unknown, key: string): string {
  return asText(ownProperty(props, key));
}

/** A decimal-integer TXT property, or -1 when missing, empty or not a decimal integer. */
export function readNumericProperty(props: unknown, key: string): number {
  const text = readTextProperty(props, key);
  if (!/^[+-]?[0-9]+$/.test(text)) return -1;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n + 0 : -1; // + 0 turns -0 into 0
}

/** The address to reach the device at: the first IPv4 address, else the first one. */
function pickAddress(addresses: unknown): string {
  if (!Array.isArray(addresses)) return '';
  const texts = addresses.filter((a): a is string => typeof a === 'string' && a !== '');
  return texts.find((a) => !a.includes(':')) ?? texts[0] ?? '';
}

/** Host part of a URL for an address; IPv6 literals need brackets. */
export function urlHost(ip: string): string {
  return ip.includes(':') && !ip.startsWith('[') ? `[${ip}]` : ip;
}

/** The device's own web page, on the default HTTP port. */
export function deviceAddress(ip: string): string {
  return `http://${urlHost(ip)}/`;
}

// Model ids up to 10000 are amplifiers; the wireless panels follow.

/** Model ids below this are grouped as amplifiers; the rest are listed as other devices. */
export const AMP_GROUP_LIMIT = 10000;

export function isAmpModel(modelId: number): boolean {
  return modelId <= AMP_GROUP_LIMIT;
}

export function isDarkPanelModel(modelId: number): boolean {
  return modelId === 10001 || modelId === 10002 || modelId === 10004;
}

export function isWhitePanelModel(modelId: number): boolean {
  return modelId === 10003 || modelId === 10005;
}

export type PictogramKind = 'amp' | 'darkPanel' | 'whitePanel' | null;

export function pictogramFor(modelId: number): PictogramKind {
  if (isAmpModel(modelId)) return 'amp';
  if (isDarkPanelModel(modelId)) return 'darkPanel';
  if (isWhitePanelModel(modelId)) return 'whitePanel';
  return null;
}

export function isAmpGroup(device: Pick<Device, 'model_id'>): boolean {
  return device.model_id < AMP_GROUP_LIMIT;
}

/** Selection uses a different bound than the grouping: model 10000 is listed as a device but selectable. */
export function isSelectable(modelId: number): boolean {
  return isAmpModel(modelId);
}

/** The amplifiers and the other devices, each in the order given. */
export function splitGroups<T extends Pick<Device, 'model_id'>>(devices: readonly T[]): { amps: T[]; others: T[] } {
  const amps: T[] = [];
  const others: T[] = [];
  for (const d of devices) (isAmpGroup(d) ? amps : others).push(d);
  return { amps, others };
}

/**
 * Builds the record of one announcement: identity, properties, the model rule
 * and the vendor rules. The completion by query and the catalogue check follow.
 */
export function deviceFromMdnsEntry(entry: MdnsEntry): Device {
  const fullName = asText(entry?.name);
  const hostName = asText(entry?.host);
  const props: unknown = entry?.properties;
  const port = entry?.port;

  const cut = fullName.indexOf(SERVICE_SUFFIX);
  const device: Device = {
    id: hostName.replace(LOCAL_SUFFIX, ''),
    service: fullName,
    name: cut >= 0 ? fullName.slice(0, cut) : fullName,
    host: hostName,
    ip: pickAddress(entry?.addresses),
    port: Number.isInteger(port) && port >= 0 && port <= 65535 ? port : 0,
    software_id: readNumericProperty(props, 'software_id'),
    vendor_id: readNumericProperty(props, 'vendor_id'),
    model_id: readNumericProperty(props, 'model_id'),
    vendor: readTextProperty(props, 'vendor'),
    model: readTextProperty(props, 'model'),
    serial: readTextProperty(props, 'serial'),
    device_class: readTextProperty(props, 'device_class'),
    device_type: readTextProperty(props, 'device_type'),
    api_version: readTextProperty(props, 'api_version'),
    firmwareVersion: readTextProperty(props, 'firmware_version'),
    hasNewFirmware: false,
    updateFirmwareVersion: '',
    update: null,
    addresses: Array.isArray(entry?.addresses) ? entry.addresses.filter((a): a is string => typeof a === 'string') : [],
    // Own text values only: a key such as "__proto__" stays a plain key.
    properties:
      props !== null && typeof props === 'object'
        ? Object.fromEntries(Object.entries(props).filter((kv): kv is [string, string] => typeof kv[1] === 'string'))
        : {},
  };

  if (device.model.startsWith(MODEL_LONG_PREFIX)) {
    device.model = MODEL_SHORT_PREFIX + device.model.slice(MODEL_LONG_PREFIX.length);
  }

  if (device.vendor_id === WS1_VENDOR_ID) {
    device.vendor_id = 1;
    device.software_id = WS1_VENDOR_ID;
  } else if (device.vendor_id <= 0) {
    // JavaScript's % truncates, as intended: -1 stays -1.
    device.vendor_id = (device.software_id % 1000) + 0;
  }

  if (device.vendor === '') device.vendor = readTextProperty(props, 'manufacturer');
  return device;
}
