// What the page says about discovery itself: that it is looking and where,
// what the host's own checks found, and a way to look again.
import { defineStore } from 'pinia';
import { host } from '../bridge/host';
import { errorText, logDebug, logInfo, logWarn } from './log';
import { loadSettings, saveSetting } from './settings';
import { useAppStore } from './app';
import { deviceAddress } from './device';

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
/** The setting that keeps the addresses added by hand. */
export const ADDRESSES_SETTING = 'discovery.addresses';
/** The setting that keeps the interfaces to browse on; empty or missing: all of them. */
export const INTERFACES_SETTING = 'discovery.interfaces';
/** How long the web port of an address that gave no service records may stay silent. */
export const WEB_PROBE_SECONDS = 3;

const isRange = (text: string) => /^\s*\d+\.\d+\.\d+\.\d+\s*-/.test(text);

interface DiscoveryState {
  looking: boolean;
  status: NetworkStatus | null;
  statusError: string;
  rescanning: boolean;
  /** The window the browse reports to, as given to mdns_browse. */
  windowLabel: string;
  lookingSeconds: number;
  /** Addresses added by hand, kept across restarts. */
  addresses: string[];
  /** The service names each address answered with, last time it was asked. */
  foundBy: Record<string, string[]>;
  adding: boolean;
  addError: string;
  /** The addresses of the last range that did not answer, in one line. */
  addReport: string;
  /** Kept addresses that answer only on their web port: model and version unknown. */
  webPages: string[];
  addressesLoaded: boolean;
  /** The interfaces chosen to browse on; empty: all of them. */
  interfaces: string[];
  choosingInterfaces: boolean;
  interfacesError: string;
}

let lookingTimer: ReturnType<typeof setTimeout> | undefined;

/** What the host says to mdns_query_address. */
interface AddressAnswer {
  kind: 'address' | 'name' | 'range';
  names: string[];
  answered: { address: string; names: string[] }[];
  silent: string[];
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((n): n is string => typeof n === 'string') : []);

function addressAnswer(v: unknown): AddressAnswer {
  const a = (v ?? {}) as Record<string, unknown>;
  const kind = a.kind === 'name' || a.kind === 'range' ? a.kind : 'address';
  const answered = Array.isArray(a.answered)
    ? a.answered
        .filter((x): x is { address: string; names: unknown } => typeof (x as { address?: unknown })?.address === 'string')
        .map((x) => ({ address: x.address, names: texts(x.names) }))
    : [];
  return { kind, names: texts(a.names), answered, silent: texts(a.silent) };
}

/** The addresses nothing answered at, in one plain line. */
export function silentText(addresses: readonly string[]): string {
  if (addresses.length <= 5) return `No device at ${addresses.join(', ')} answered`;
  const more = addresses.length - 3;
  return `No device at ${addresses.slice(0, 3).join(', ')} and ${more} more addresses answered`;
}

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
    addresses: [],
    foundBy: {},
    adding: false,
    addError: '',
    addReport: '',
    webPages: [],
    addressesLoaded: false,
    interfaces: [],
    choosingInterfaces: false,
    interfacesError: '',
  }),

  getters: {
    problems(state): NetworkCheck[] {
      return state.status?.checks.filter((c) => !c.ok) ?? [];
    },
    /** The service names the kept addresses answered with: listed "added by address". */
    addedNames(state): Set<string> {
      return new Set(state.addresses.flatMap((a) => state.foundBy[a] ?? []));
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
      if (!this.addressesLoaded) {
        this.addressesLoaded = true;
        void this.loadAddresses();
      }
    },

    /** Asks an address, host name or range; its devices arrive as announcements. Throws the host's text. */
    async _ask(address: string): Promise<AddressAnswer> {
      const answer = addressAnswer(await host().invoke<unknown>('mdns_query_address', { address }));
      this.foundBy[address] = answer.names;
      this.webPages = this.webPages.filter((a) => a !== address);
      return answer;
    },

    /** Whether a web server answers at the address's port 80, with any status. */
    async _webPageAt(address: string): Promise<boolean> {
      try {
        const client = await host().createHttpClient();
        try {
          await client.request({ method: 'HEAD', url: deviceAddress(address), stallSeconds: WEB_PROBE_SECONDS });
          return true;
        } finally {
          void client.drop().catch(() => {});
        }
      } catch {
        return false;
      }
    },

    /** After no service records came from a single address or name: lists it "web page only" when its page answers. */
    async _tryWebPage(address: string): Promise<boolean> {
      if (isRange(address) || !(await this._webPageAt(address))) return false;
      this.foundBy[address] = [];
      if (!this.webPages.includes(address)) this.webPages.push(address);
      return true;
    },

    /** Shows the page of an address that answers only on its web port. */
    openWebPage(address: string): void {
      useAppStore().link = deviceAddress(address);
    },

    /** The kept addresses, asked again, and the kept choice of interfaces (the host took it at start). */
    async loadAddresses(): Promise<void> {
      const all = await loadSettings();
      this.interfaces = texts(all[INTERFACES_SETTING]);
      const stored = all[ADDRESSES_SETTING];
      if (!Array.isArray(stored)) return;
      for (const a of stored) if (typeof a === 'string' && a !== '' && !this.addresses.includes(a)) this.addresses.push(a);
      await this.askAddresses();
    },

    /** Asks every kept address again; one that does not answer stays kept. */
    async askAddresses(): Promise<void> {
      await Promise.all(
        this.addresses.map((a) =>
          this._ask(a).catch(async (e: unknown) => {
            if (!(await this._tryWebPage(a))) {
              this.webPages = this.webPages.filter((w) => w !== a);
              logWarn(`Added address ${a}: ${errorText(e)}`);
            }
          }),
        ),
      );
    },

    /** The kept addresses a device answered at, or that it has. */
    addressesOf(service: string, ip: string): string[] {
      return this.addresses.filter((a) => a === ip || (this.foundBy[a] ?? []).includes(service));
    },

    /** Asks the addresses again, quietly: whether any answered. */
    async askAgain(addresses: readonly string[]): Promise<boolean> {
      const answers = await Promise.all(addresses.map((a) => this._ask(a).then(() => true, () => false)));
      return answers.includes(true);
    },

    /**
     * Adds devices by an address, a host name or an IPv4 range: kept only
     * when something answers there; of a range, each address that answered
     * is kept on its own.
     */
    async addAddress(text: string): Promise<boolean> {
      const address = text.trim();
      this.addError = '';
      this.addReport = '';
      if (address === '') {
        this.addError = 'Enter the IP address or host name of the device';
        return false;
      }
      this.adding = true;
      try {
        const answer = await this._ask(address);
        let keep = [address];
        if (answer.kind === 'range') {
          delete this.foundBy[address];
          keep = answer.answered.map((a) => a.address);
          for (const a of answer.answered) this.foundBy[a.address] = a.names;
          if (answer.silent.length) this.addReport = silentText(answer.silent);
        }
        const fresh = keep.filter((a) => !this.addresses.includes(a));
        if (fresh.length) {
          this.addresses.push(...fresh);
          await saveSetting(ADDRESSES_SETTING, [...this.addresses]);
        }
        logInfo(`Device added by address ${address}${answer.kind === 'range' ? `: ${keep.length} addresses answered` : ''}`);
        if (this.addReport) logInfo(this.addReport);
        return true;
      } catch (e) {
        const text = errorText(e);
        if (text.startsWith('No device at ') && (await this._tryWebPage(address))) {
          if (!this.addresses.includes(address)) {
            this.addresses.push(address);
            await saveSetting(ADDRESSES_SETTING, [...this.addresses]);
          }
          logInfo(`Web page only at ${address}: no service records, so no model, version or update`);
          return true;
        }
        this.addError = text;
        return false;
      } finally {
        this.adding = false;
      }
    },

    /** Forgets an added address and the devices it answered with. */
    async removeAddress(address: string): Promise<void> {
      const names = this.foundBy[address] ?? [];
      this.addresses = this.addresses.filter((a) => a !== address);
      this.webPages = this.webPages.filter((a) => a !== address);
      delete this.foundBy[address];
      await saveSetting(ADDRESSES_SETTING, [...this.addresses]);
      const app = useAppStore();
      for (const n of names) app.removeId(n);
    },

    /** Browses on these interfaces only (none: all of them) and keeps the choice once the host took it. */
    async chooseInterfaces(names: readonly string[]): Promise<boolean> {
      this.interfacesError = '';
      this.choosingInterfaces = true;
      try {
        const answer = (await host().invoke<unknown>('mdns_set_interfaces', { interfaces: [...names] })) as { interfaces?: unknown } | null;
        this.interfaces = texts(answer?.interfaces);
        await saveSetting(INTERFACES_SETTING, [...this.interfaces]);
        logInfo(`Looking for devices on ${this.interfaces.length ? this.interfaces.join(', ') : 'all interfaces'}`);
        // The browse starts over there: looking again, and the status names the interfaces now in use.
        this.browseStarted();
        return true;
      } catch (e) {
        this.interfacesError = errorText(e);
        logWarn(`Interfaces not changed: ${this.interfacesError}`);
        return false;
      } finally {
        this.choosingInterfaces = false;
      }
    },

    async refreshStatus(): Promise<void> {
      try {
        const s = await host().invoke<unknown>('mdns_status', {});
        if (!isStatus(s)) throw new Error('unexpected answer');
        this.status = s;
        this.statusError = '';
      } catch (e) {
        this.statusError = errorText(e);
        // The panel shows it; the log need not say it at every start.
        logDebug(`Discovery status not available: ${this.statusError}`);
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
        void this.askAddresses();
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
