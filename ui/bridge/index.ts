// The page-side client library: the real host over the bridge.
import { createBridgeHost } from './client';
import { setHost } from './host';

export * from './host';
export { createBridgeHost } from './client';
export { UNKNOWN_LOCATION, locationFromStack } from './location';

/** Installs the bridge-backed host; called once by the entry file. */
export function installBridgeHost(): void {
  setHost(createBridgeHost());
}
export * as log from './log';
