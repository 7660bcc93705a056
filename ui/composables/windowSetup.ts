// The window setup done by the root view: native log echo, window size, theme.
import { Dark } from 'quasar';
import type { Host } from '../bridge/types';

/** The app always runs in light mode. */
export const isDark = false;

export const WINDOW_WIDTH = 1280;
export const WINDOW_HEIGHT = 800;

export interface LogEventPayload {
  message: string;
  level: number;
}

// ANSI terminal escape sequences (colours etc.) that the native log carries.
// eslint-disable-next-line no-control-regex
const ANSI_PATTERN = /[\u001b\u009b][[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><]/g;

export function stripAnsi(text: string): string {
  return text.replace(ANSI_PATTERN, '');
}

// The console method for each native log level.
const CONSOLE_METHODS = new Map<unknown, 'log' | 'debug' | 'info' | 'warn' | 'error'>([
  [1, 'log'],
  [2, 'debug'],
  [3, 'info'],
  [4, 'warn'],
  [5, 'error'],
]);

/** Echoes one native log record on the console at its level. */
export function forwardLog(payload: LogEventPayload): void {
  const message = stripAnsi(String(payload.message));
  const method = CONSOLE_METHODS.get(payload.level);
  if (method === undefined) throw new Error(`unknown log level ${payload.level}`);
  console[method](message);
}

export function applyTheme(dark: boolean): void {
  Dark.set(dark);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

async function prepareWindow(h: Host): Promise<void> {
  await h.listen<LogEventPayload>('log://log', (event) => forwardLog(event.payload));
  await h.mainWindow.setSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  await h.mainWindow.setMinSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  applyTheme(isDark);
}

/**
 * Starts the window preparation; the theme is applied at once, before the
 * host has answered, and again once the window is sized.
 */
export function startShell(h: Host): Promise<void> {
  const sized = prepareWindow(h);
  applyTheme(isDark);
  return sized;
}
