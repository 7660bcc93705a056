// What the page says about discovery itself: that it is looking and where,
// what the host's own checks found, and a way to look again.
import { defineStore } from 'pinia';
import { host } from '../bridge/host';
import { errorText, logInfo, logWarn } from './log';

export interface NetworkInterface {
  name: string;
  addresses: string[];
  up: boolean;
  multicast: boolean;
  loopback: boolean;
  /** Up, multicast (or loopback), with an address: browsed on. */
  used: boolean;
}

export interface NetworkCheck {
  id: 'interface' | 'ipv4' | 'route' | 'port' | string;
  ok: boolean;
  detail: string;
}

export interface NetworkStatus {
  browsing: boolean;
  interfaces: NetworkInterface[];
  checks: NetworkCheck[];
}

/** How long the page shows that it is still looking, after a start or a rescan. */
export const LOOKING_SECONDS = 5;
export const NO_BROWSE = 'No browse is running';

interface DiscoveryState {
  looking: boolean;
  status: NetworkStatus | null;
  statusError: string;
  rescanning: boolean;
  /** The window the browse reports to, as given to mdns_browse. */
  windowLabel: string;
  lookingSeconds: number;
}

let lookingTimer: ReturnType<typeof setTimeout> | undefined;

function isStatus(v: unknown): v is NetworkStatus {
  const s = v as NetworkStatus | null;
  return !!s && typeof s === 'object' && Array.isArray(s.interfaces) && Array.isArray(s.checks);
}

/** The interfaces to name: the network ones in use, else whatever is in use (loopback). */
export function interfacesInUse(status: NetworkStatus | null): NetworkInterface[] {
  const used = status?.interfaces.filter((i) => i.used) ?? [];
  const network = used.filter((i) => !i.loopback);
  return network.length ? network : used;
}

/** "eth0 (192.168.1.5), wlan0 (10.0.0.3)"; "no network interface" when there is none. */
export function interfacesText(status: NetworkStatus | null): string {
  const list = interfacesInUse(status);
  if (!list.length) return 'no network interface';
  return list
    .map((i) => {
      const v4 = i.addresses.filter((a) => !a.includes(':'));
      const shown = v4.length ? v4 : i.addresses;
      return shown.length ? `${i.name} (${shown.join(', ')})` : i.name;
    })
    .join(', ');
}

export const useDiscoveryStore = defineStore('discovery', {
  state: (): DiscoveryState => ({
    looking: false,
    status: null,
    statusError: '',
    rescanning: false,
    windowLabel: 'main',
    lookingSeconds: LOOKING_SECONDS,
  }),

  getters: {
    problems(state): NetworkCheck[] {
      return state.status?.checks.filter((c) => !c.ok) ?? [];
    },
    /** " on eth0 (192.168.1.5)"; empty while the host has not said. */
    onWhere(state): string {
      return state.status ? ` on ${interfacesText(state.status)}` : '';
    },
  },

  actions: {
    /** A browse was asked for: looking, for the first seconds. */
    browseStarted(windowLabel?: string): void {
      if (windowLabel) this.windowLabel = windowLabel;
      this.looking = true;
      clearTimeout(lookingTimer);
      lookingTimer = setTimeout(() => {
        lookingTimer = undefined;
        this.looking = false;
        // After the first seconds the checks say why nothing may have answered.
        void this.refreshStatus();
      }, this.lookingSeconds * 1000);
      void this.refreshStatus();
    },

    async refreshStatus(): Promise<void> {
      try {
        const s = await host().invoke<unknown>('mdns_status', {});
        if (!isStatus(s)) throw new Error('unexpected answer');
        this.status = s;
        this.statusError = '';
      } catch (e) {
        this.statusError = errorText(e);
        logWarn(`Discovery status not available: ${this.statusError}`);
      }
    },

    /** Looks again from scratch; starts a browse when none runs. */
    async rescan(): Promise<void> {
      if (this.rescanning) return;
      this.rescanning = true;
      logInfo('Rescanning for devices');
      try {
        await host().invoke('mdns_rescan', {});
        this.browseStarted();
      } catch (e) {
        const text = errorText(e);
        if (text !== NO_BROWSE) logWarn(`Rescan failed: ${text}`);
        // No browse to renew (it ended or never started): start one. The call
        // stays open while it browses.
        this.browseStarted();
        host()
          .invoke('mdns_browse', { window: { label: this.windowLabel } })
          .catch((err: unknown) => logWarn(`Error invoking "mdns_browse": ${errorText(err)}`));
      } finally {
        this.rescanning = false;
      }
    },
  },
});
