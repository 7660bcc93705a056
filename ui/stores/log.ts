// Fire-and-forget logging into the native logger, with the calling code as
// the record's target; never awaited and never throwing.
export { debug as logDebug, info as logInfo, warn as logWarn, error as logError } from '../bridge/log';

/** Plain text of a failure, whether the host rejected with a text or an Error. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
