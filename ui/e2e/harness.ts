// Starts the pieces of an end-to-end run: a virtual display, WebKitWebDriver
// and the real app (its test build), each with its own temporary HOME. The
// code lives in session.mjs, which the benchmarks share.
export {
  APP,
  ARTIFACTS,
  AppSession,
  BUILD,
  BUNDLE_ID,
  Display,
  ROOT,
  TITLE,
  freePort,
  insideNamespace,
  parentPid,
  stop,
  waitFor,
} from './session.mjs';
export type { AppOptions } from './session.mjs';
