// Fire-and-forget logging into the native logger. Log calls are never awaited
// and a failing log call must not disturb the operation that logs.
import { host, LogLevel } from '../bridge/host';

function send(level: LogLevel, message: string): void {
  try {
    void host()
      .log(level, message)
      .catch(() => {});
  } catch {
    // no host installed yet: nowhere to log to
  }
}

export const logDebug = (message: string): void => send(LogLevel.Debug, message);
export const logInfo = (message: string): void => send(LogLevel.Info, message);
export const logWarn = (message: string): void => send(LogLevel.Warn, message);
export const logError = (message: string): void => send(LogLevel.Error, message);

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
