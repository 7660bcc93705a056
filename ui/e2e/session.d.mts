// Types of session.mjs.
import type { ChildProcess } from 'node:child_process';
import type { WebDriver } from 'selenium-webdriver';

export const ROOT: string;
export const BUILD: string;
export const APP: string;
export const ARTIFACTS: string;
export const BUNDLE_ID: string;
export const TITLE: string;

export function insideNamespace(): boolean;
export function freePort(): Promise<number>;
export function waitFor<T>(
  what: string,
  fn: () => Promise<T | undefined | null | false> | T | undefined | null | false,
  timeoutMs?: number,
  stepMs?: number,
): Promise<T>;
export function stop(p: ChildProcess | undefined): Promise<void>;
export function parentPid(pid: number | string): number | undefined;

export class Display {
  name: string;
  /** screen: the virtual screen's size, WIDTHxHEIGHT (default 1920x1080). */
  start(screen?: string): Promise<this>;
  stop(): Promise<void>;
}

export interface AppOptions {
  level?: string;
  env?: Record<string, string>;
  /** The virtual screen's size, WIDTHxHEIGHT (default 1920x1080). */
  screen?: string;
  /** The executable WebKitWebDriver starts (default APP, the test build). */
  binary?: string;
  /** The driver's script timeout; its own default when not given. */
  scriptTimeoutMs?: number;
}

export class AppSession {
  home: string;
  display: Display;
  driver: WebDriver;
  binary: string;
  /** What the driver and the app wrote so far. */
  output: string;
  readonly logFile: string;
  readonly appOutput: string;
  readonly driverPid: number | undefined;
  logText(): string;
  start(opts?: AppOptions): Promise<this>;
  appPid(): number | undefined;
  saveArtifacts(name: string): Promise<string>;
  stop(): Promise<void>;
}
