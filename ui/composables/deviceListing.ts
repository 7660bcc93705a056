// Derived device lists shared by the control and update pages.
import { toRaw } from 'vue';
import type { Device } from '../stores/device';

/** Model ids below this are amplifiers; the rest are listed as other devices. */
export const AMP_GROUP_LIMIT = 10000;

type Searchable = Pick<Device, 'name' | 'ip' | 'model' | 'firmwareVersion' | 'serial'>;

// Lower-cased search texts per record, rebuilt only when one of the fields
// changed: a keystroke over a thousand devices then costs one substring test
// per field instead of lower-casing every field again.
interface SearchKey {
  fields: unknown[];
  texts: string[];
}
const searchKeys = new WeakMap<object, SearchKey>();

function searchTexts(device: Searchable): string[] {
  const fields = [device.name, device.ip, device.model, device.firmwareVersion, device.serial];
  const raw = toRaw(device) as object;
  const cached = searchKeys.get(raw);
  if (cached && cached.fields.every((f, i) => f === fields[i])) return cached.texts;
  const texts = fields.map((field) => String(field ?? '').toLowerCase());
  searchKeys.set(raw, { fields, texts });
  return texts;
}

/** Case-insensitive substring match over name, ip, model, firmware version and serial; the text is not trimmed. */
export function deviceMatches(device: Searchable, text: string): boolean {
  const needle = text.toLowerCase();
  return searchTexts(device).some((t) => t.includes(needle));
}

/**
 * The search texts of a list, read once: matching a keystroke against it reads
 * no record, so it neither walks a thousand reactive records nor subscribes to them.
 */
export interface SearchIndex<T> {
  devices: readonly T[];
  texts: string[][];
}

export function searchIndex<T extends Searchable>(devices: readonly T[]): SearchIndex<T> {
  return { devices, texts: devices.map(searchTexts) };
}

/** The devices of the index that match, in its order; the same rule as deviceMatches. */
export function matchIndex<T>(index: SearchIndex<T>, text: string): T[] {
  const needle = text.toLowerCase();
  const found: T[] = [];
  for (let i = 0; i < index.texts.length; i++) {
    if (index.texts[i].some((t) => t.includes(needle))) found.push(index.devices[i]);
  }
  return found;
}

export function isAmpGroup(device: Pick<Device, 'model_id'>): boolean {
  return device.model_id < AMP_GROUP_LIMIT;
}

/** Selection uses a different bound than the grouping: model 10000 is listed as a device but selectable. */
export function isSelectable(modelId: number): boolean {
  return modelId <= AMP_GROUP_LIMIT;
}

export function splitGroups<T extends Device>(devices: readonly T[]): { amps: T[]; others: T[] } {
  const amps: T[] = [];
  const others: T[] = [];
  for (const d of devices) (isAmpGroup(d) ? amps : others).push(d);
  return { amps, others };
}

/** Amps that match, then other devices that match; empty while the search text is empty. */
export function searchResults<T extends Device>(devices: readonly T[], text: string): T[] {
  if (text === '') return [];
  const { amps, others } = splitGroups(devices);
  return [...matchIndex(searchIndex(amps), text), ...matchIndex(searchIndex(others), text)];
}

// Names are compared as people read them ("Amp 2" before "Amp 10"), without
// regard to case or accents.
const nameOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** IPv4 addresses by their numeric value, before any other address text. */
function compareIp(a: string, b: string): number {
  const pa = ipv4Value(a);
  const pb = ipv4Value(b);
  if (pa !== null && pb !== null) return pa - pb;
  if (pa !== null) return -1;
  if (pb !== null) return 1;
  return compareText(a, b);
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function ipv4Value(ip: string): number | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(ip);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((n) => n > 255)) return null;
  return ((parts[0] * 256 + parts[1]) * 256 + parts[2]) * 256 + parts[3];
}

/** A stable display order: by name, then by IP address, then by host. */
export function compareDevices(a: Pick<Device, 'name' | 'ip' | 'host'>, b: Pick<Device, 'name' | 'ip' | 'host'>): number {
  return (
    nameOrder.compare(String(a.name ?? ''), String(b.name ?? '')) ||
    compareIp(String(a.ip ?? ''), String(b.ip ?? '')) ||
    compareText(String(a.host ?? ''), String(b.host ?? ''))
  );
}

/** A sorted copy; the store's own order is discovery order. */
export function sortDevices<T extends Device>(devices: readonly T[]): T[] {
  return [...devices].sort(compareDevices);
}

/** The device's own web page, on the default HTTP port; IPv6 addresses go in brackets. */
export function deviceAddress(ip: string): string {
  const host = ip.includes(':') && !ip.startsWith('[') ? `[${ip}]` : ip;
  return `http://${host}/`;
}

// Names, hosts and ips can repeat between records, so list items are keyed by
// the record itself.
const keys = new WeakMap<object, number>();
let nextKey = 1;
export function deviceKey(device: object): number {
  const raw = toRaw(device);
  let key = keys.get(raw);
  if (key === undefined) {
    key = nextKey++;
    keys.set(raw, key);
  }
  return key;
}

/** The items a windowed list renders: [from, to). */
export interface ListWindow {
  from: number;
  to: number;
}

/** Items rendered beyond each edge of the view. */
export const WINDOW_OVERSCAN = 5;
/** Items rendered while nothing can be measured (no layout yet). */
export const WINDOW_UNMEASURED = 30;

/**
 * The items of a list of equally tall items that are in or near the view.
 * `listTop` is where the list starts in the scrolled content. The previous
 * window is handed back while it still fits, so scrolling within it renders nothing.
 */
export function listWindow(
  count: number,
  view: { scrollTop: number; height: number; listTop: number; itemHeight: number },
  previous?: ListWindow,
): ListWindow {
  let from = 0;
  let to = Math.min(count, WINDOW_UNMEASURED);
  if (view.height > 0 && view.itemHeight > 0) {
    const first = Math.floor((view.scrollTop - view.listTop) / view.itemHeight);
    from = Math.min(count, Math.max(0, first - WINDOW_OVERSCAN));
    to = Math.min(count, Math.max(from, first + Math.ceil(view.height / view.itemHeight) + 1 + WINDOW_OVERSCAN));
  }
  return previous && previous.from === from && previous.to === to ? previous : { from, to };
}
