// How the control and update pages list devices: search, display order and
// the keys of list items.
import { toRaw } from 'vue';
import type { Device } from '../stores/device';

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

/**
 * The devices of the index that match, in its order: a case-insensitive
 * substring of name, ip, model, firmware version or serial; the text is not trimmed.
 */
export function matchIndex<T>(index: SearchIndex<T>, text: string): T[] {
  const needle = text.toLowerCase();
  const found: T[] = [];
  for (let i = 0; i < index.texts.length; i++) {
    if (index.texts[i].some((t) => t.includes(needle))) found.push(index.devices[i]);
  }
  return found;
}

// Names are compared as people read them ("Amp 2" before "Amp 10"), without
// regard to case or accents.
const nameOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Texts as people read them: runs of digits by value, case and accents aside. */
export function compareNatural(a: string, b: string): number {
  return nameOrder.compare(a, b) || compareText(a, b);
}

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

type SortKey = Pick<Device, 'name' | 'ip' | 'host'>;
// Past this many records to place again, one whole sort is as quick.
const PLACE_MAX = 16;

/**
 * sortDevices for a list that changes a record or two at a time (a device
 * coming, going or renamed): the last order is kept, and only records that are
 * new or whose name, address or host changed are placed again, each with a
 * binary search. The result is always what sortDevices gives. Reads every
 * record's sort fields once, so a caller's computed follows them.
 */
export function keptOrder<T extends Device>(): (devices: readonly T[]) => T[] {
  let order: T[] = [];
  let keys = new Map<T, SortKey>();
  const sameKey = (a: SortKey, b: SortKey) => a.name === b.name && a.ip === b.ip && a.host === b.host;
  return (devices) => {
    const next = new Map<T, SortKey>();
    const moved: T[] = [];
    const movedSet = new Set<T>();
    for (const d of devices) {
      const key = { name: String(d.name ?? ''), ip: String(d.ip ?? ''), host: String(d.host ?? '') };
      next.set(d, key);
      const before = keys.get(d);
      if (!before || !sameKey(before, key)) {
        moved.push(d);
        movedSet.add(d);
      }
    }
    keys = next;
    const kept = order.filter((d) => next.has(d) && !movedSet.has(d));
    if (next.size === devices.length && moved.length <= PLACE_MAX && kept.length + moved.length === devices.length) {
      if (placeInto(kept, moved, next)) return (order = kept).slice();
    }
    // Ties keep the list's own order, as a stable sort of it does.
    order = [...devices].sort((a, b) => compareDevices(next.get(a)!, next.get(b)!));
    return order.slice();
  };
}

/** Places each record into the sorted list; false when one ties with a neighbour (the list's order then decides). */
function placeInto<T>(sorted: T[], records: readonly T[], keys: Map<T, SortKey>): boolean {
  for (const d of records) {
    const key = keys.get(d)!;
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const c = compareDevices(keys.get(sorted[mid])!, key);
      if (c === 0) return false;
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    sorted.splice(lo, 0, d);
  }
  return true;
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
