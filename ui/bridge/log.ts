// Fire-and-forget logging into the native logger. The record's target is the
// calling function and its script position. These never throw and never leave
// a rejected promise behind: a lost log line must not break the caller.
import { host } from './host';
import { callerLocation } from './location';
import { LogLevel } from './types';

function record(level: LogLevel, message: string): void {
  try {
    const location = callerLocation(1);
    let h;
    try {
      h = host();
    } catch {
      return; // no host yet (early start-up, unit tests)
    }
    const pending = h.log(level, String(message), location);
    if (pending && typeof pending.catch === 'function') pending.catch(() => undefined);
  } catch {
    // logging must never break the caller
  }
}

export function trace(message: string): void {
  record(LogLevel.Trace, message);
}
export function debug(message: string): void {
  record(LogLevel.Debug, message);
}
export function info(message: string): void {
  record(LogLevel.Info, message);
}
export function warn(message: string): void {
  record(LogLevel.Warn, message);
}
export function error(message: string): void {
  record(LogLevel.Error, message);
}
