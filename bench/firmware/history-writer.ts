// The page's own history writer (ui/stores/history.ts), bundled alone as one
// script (window.HmHistoryBench) with a bridge client of its own, for the
// benchmark to inject into the app's page.
import { createBridgeHost } from '../../ui/bridge/client';
import { host, setHost } from '../../ui/bridge/host';

export { historyWritten, localIso, recordUpdate } from '../../ui/stores/history';
export { host };

/** Our client next to the app's: its call ids start far above the app's, so neither resolves the other's calls. */
export function connect(firstId = 1e9): void {
  const h = createBridgeHost();
  (h as unknown as { wire: { seq: number } }).wire.seq = firstId;
  setHost(h);
}
