// The device registry's rules: which records are one device, and what an
// announcement that leaves a field empty keeps.
import type { Device } from './device';

/** The registry's own match rule: the same non-empty serial, or the same host. */
export function sameDevice(t: Pick<Device, 'serial' | 'host'>, d: Pick<Device, 'serial' | 'host'>): boolean {
  return (t.serial !== '' && t.serial === d.serial) || t.host === d.host;
}

export const emptyIsKept = [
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
export const zeroIsKept = ['software_id', 'vendor_id', 'model_id'] as const;

/** The same texts in the same order (both missing counts as the same). */
export function sameList(a: readonly string[] | undefined, b: readonly string[] | undefined): boolean {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  return a.every((x, i) => x === b[i]);
}

/** The same keys with the same values, in the same order. */
export function sameProperties(a: Readonly<Record<string, string>> | undefined, b: Readonly<Record<string, string>> | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  return sameList(ka, kb) && ka.every((k) => a[k] === b[k]);
}
