// The page-side client library: the real host over the bridge.
export * from './host';

/** Installs the bridge-backed host; called once by the entry file. */
export function installBridgeHost(): void {
  // replaced by the bridge client
}
