import type { Host } from './types';

export * from './types';

let current: Host | undefined;

/** Installs the host implementation (the bridge client in the app, a fake in tests). */
export function setHost(host: Host): void {
  current = host;
}

export function host(): Host {
  if (!current) throw new Error('no host installed');
  return current;
}
