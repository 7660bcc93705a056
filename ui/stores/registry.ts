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
