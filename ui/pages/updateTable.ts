// Row rules of the update page.
import type { Device } from '../stores/device';

type UpdateFields = Pick<Device, 'hasNewFirmware' | 'update'>;

/** Settled: an update is running or has succeeded. */
export function isSettled(device: UpdateFields): boolean {
  const u = device.update;
  return !!u && (u.updating === true || u.success === true);
}

/** "Update All" is offered while some device has newer firmware and is not settled. */
export function canUpdateAll(devices: readonly UpdateFields[]): boolean {
  return devices.some((d) => d.hasNewFirmware === true && !isSettled(d));
}

export type StatusCell = 'warning' | 'button' | 'empty';

export function statusCell(device: UpdateFields): StatusCell {
  const u = device.update;
  if (u && u.complete === true && u.success !== true) return 'warning';
  if (device.hasNewFirmware === true) return 'button';
  return 'empty';
}

export function isUpdating(device: UpdateFields): boolean {
  return device.update?.updating === true;
}

function sortKey(value: unknown): string | null {
  return value === undefined || value === null ? null : String(value).toLowerCase();
}

/** Sorts by the lower-cased text of one field; missing values come first in ascending order. */
export function sortRows<T extends object>(rows: readonly T[], sortBy: string, descending: boolean): T[] {
  const dir = descending ? -1 : 1;
  return [...rows].sort((a, b) => {
    const x = sortKey((a as Record<string, unknown>)[sortBy]);
    const y = sortKey((b as Record<string, unknown>)[sortBy]);
    if (x === y) return 0;
    if (x === null) return -dir;
    if (y === null) return dir;
    return x < y ? -dir : dir;
  });
}
