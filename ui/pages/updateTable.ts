// Row rules of the update page.
import type { Device } from '../stores/device';
import { compareNatural } from '../composables/deviceListing';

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

export type StatusCell =
  | 'starting'
  | 'progress'
  | 'processing'
  | 'restarting'
  | 'warning'
  | 'verified'
  | 'button'
  | 'empty';

/** The longest failure text a tooltip shows; the log holds the whole text. */
export const TOOLTIP_MAX = 300;

export function statusCell(device: UpdateFields): StatusCell {
  const u = device.update;
  if (u?.updating === true) {
    if (u.stage === 'restarting') return 'restarting';
    if (u.stage === 'processing') return 'processing';
    if (u.stage === 'sending' && (u.total ?? 0) > 0) return 'progress';
    return 'starting';
  }
  if (u && u.complete === true && u.success !== true) return 'warning';
  if (u?.verified === true) return 'verified';
  if (device.hasNewFirmware === true) return 'button';
  return 'empty';
}

/** Whole seconds since an ISO time, for a running stage's clock. */
export function secondsSince(iso: string | undefined, now: number): number {
  const t = iso ? Date.parse(iso) : NaN;
  return Number.isNaN(t) ? 0 : Math.max(0, Math.floor((now - t) / 1000));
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

/**
 * Sorts by one field, as people read it: numbers inside the text by value
 * (10.0.0.9 before 10.0.0.10, 1.9.0 before 1.10.0), case and accents aside;
 * missing values come first in ascending order.
 */
export function sortRows<T extends object>(rows: readonly T[], sortBy: string, descending: boolean): T[] {
  const dir = descending ? -1 : 1;
  const key = (row: T): string | null => {
    const v = (row as Record<string, unknown>)[sortBy];
    return v === undefined || v === null || v === '' ? null : String(v);
  };
  return [...rows].sort((a, b) => {
    const x = key(a);
    const y = key(b);
    if (x === y) return 0;
    if (x === null) return -dir;
    if (y === null) return dir;
    return dir * compareNatural(x, y);
  });
}

type SummaryFields = UpdateFields & Pick<Device, 'updateFirmwareVersion'>;

/** An ended update that did not leave the device running the version sent. */
export function hasFailed(device: UpdateFields): boolean {
  const u = device.update;
  return !!u && u.complete === true && u.success !== true;
}

/** Newer firmware is offered and no update has put it there or is doing so. */
export function needsUpdate(device: UpdateFields): boolean {
  return device.hasNewFirmware === true && !isSettled(device);
}

/** "4 of 163 need an update · 1 failed" */
export function summaryText(devices: readonly UpdateFields[]): string {
  let need = 0;
  let failed = 0;
  for (const d of devices) {
    if (needsUpdate(d)) need++;
    if (hasFailed(d)) failed++;
  }
  const base = `${need} of ${devices.length} ${need === 1 ? 'needs' : 'need'} an update`;
  return failed > 0 ? `${base} · ${failed} failed` : base;
}

/** The "Needs update" filter: devices still to update, and the failed ones. */
export function inNeedsFilter(device: UpdateFields): boolean {
  return needsUpdate(device) || hasFailed(device) || device.update?.updating === true;
}

/** The status icon's text alternative. */
export function firmwareStatusText(device: SummaryFields): string {
  if (hasFailed(device)) return `Update failed: ${failureReason(device)}`;
  if (device.hasNewFirmware) {
    return `Update available${device.updateFirmwareVersion ? `: ${device.updateFirmwareVersion}` : ''}`;
  }
  return 'Up to date';
}

/** A failed update's reason as the row shows it. */
export function failureReason(device: UpdateFields): string {
  return device.update?.result || 'Update failed';
}

/** The host's own words beneath a generic upload failure; empty when there are none. */
export function failureCause(device: UpdateFields): string {
  const cause = device.update?.cause ?? '';
  return cause === device.update?.result ? '' : cause;
}

/** The upload is on the wire or awaiting the device's answer: it can still be cancelled. */
export function canCancel(device: UpdateFields): boolean {
  const u = device.update;
  return u?.updating === true && u.stage !== 'restarting';
}
