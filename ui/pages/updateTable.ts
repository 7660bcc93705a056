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

export type StatusCell = 'progress' | 'restarting' | 'warning' | 'verified' | 'button' | 'empty';

/** The longest failure text a tooltip shows; the log holds the whole text. */
export const TOOLTIP_MAX = 300;

export function statusCell(device: UpdateFields): StatusCell {
  const u = device.update;
  if (u?.updating === true) {
    if (u.stage === 'restarting') return 'restarting';
    if (u.stage === 'sending' && (u.total ?? 0) > 0) return 'progress';
    // starting, or the device working on the file: the spinner in the button
    return 'button';
  }
  if (u && u.complete === true && u.success !== true) return 'warning';
  if (u?.verified === true) return 'verified';
  if (device.hasNewFirmware === true) return 'button';
  return 'empty';
}

export function isUpdating(device: UpdateFields): boolean {
  return device.update?.updating === true;
}

/** Whole percent of the image sent so far. */
export function uploadPercent(device: UpdateFields): number {
  const u = device.update;
  if (!u?.total) return 0;
  return Math.min(100, Math.floor(((u.sent ?? 0) * 100) / u.total));
}

/** A failure text cut to what a tooltip shows. */
export function tooltipText(text: string): string {
  const chars = [...text];
  return chars.length <= TOOLTIP_MAX ? text : `${chars.slice(0, TOOLTIP_MAX - 1).join('')}…`;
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
