// The report of one kept job, from the history alone (its devices need not be seen now).
import { host } from '../bridge/host';
import { compareDevices } from '../composables/deviceListing';
import type { HistoryRecord } from './history';
import { historyContext, historyJob } from './history';
import { errorText, logError, logInfo, logWarn } from './log';
import { fullReason, updateReport, type ReportHeader, type ReportRow } from './report';

export function reportRowOfRecord(r: HistoryRecord): ReportRow {
  return {
    name: r.name,
    ip: r.ip,
    model: r.model,
    serial: r.serial,
    before: r.firmware_before,
    after: r.firmware_after,
    outcome: r.outcome,
    reason: fullReason(r.reason, r.cause, r.note),
    started: r.started,
    uploaded: r.uploaded,
    finished: r.finished,
  };
}

/** The report text of a job: its devices in name order, as the screen lists them. */
export async function jobReportText(job: string): Promise<string> {
  const records = [...(await historyJob(job))].sort((a, b) => compareDevices(a, b));
  const images = new Map<string, string>();
  for (const r of records) if (r.image) images.set(r.image, r.image_sha256);
  const byTime = (pick: (r: HistoryRecord) => string) =>
    records.map(pick).filter((t) => t !== '').sort((a, b) => Date.parse(a) - Date.parse(b));
  let appVersion = '';
  let computer = '';
  try {
    appVersion = await host().appVersion();
    computer = (await historyContext()).computer;
  } catch (e) {
    logWarn(`The update report misses details: ${errorText(e)}`);
  }
  const header: ReportHeader = {
    appVersion,
    computer,
    images: [...images].map(([name, sha256]) => ({ name, sha256 })),
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone ?? '',
    jobStarted: byTime((r) => r.started)[0] ?? '',
    jobFinished: records.some((r) => r.outcome === 'in progress') ? '' : (byTime((r) => r.finished).at(-1) ?? ''),
  };
  return updateReport(header, records.map(reportRowOfRecord));
}

/** Saves a kept job's report through the save dialog; the path, or null when cancelled. */
export async function saveJobReport(job: string): Promise<string | null> {
  const csv = await jobReportText(job);
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  try {
    const path = await host().saveFile(`update-report-${stamp}.csv`, new TextEncoder().encode(csv));
    logInfo(path === null ? 'Update report not saved: cancelled' : `Update report saved: ${path}`);
    return path;
  } catch (e) {
    logError(`Update report not saved: ${errorText(e)}`);
    throw e;
  }
}
