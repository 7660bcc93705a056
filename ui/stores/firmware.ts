// The firmware catalogue: the newest shipped firmware file per software ID, and
// the version rules (validity and order) used by the whole store.
import semver from 'semver';
import { host } from '../bridge/host';
import type { FileEntry } from '../bridge/types';
import { logDebug, logWarn } from './log';

/** File-name prefix of each software ID's firmware files, in ascending software ID. */
export const SOFTWARE_ID_PREFIXES: ReadonlyArray<readonly [softwareId: number, prefix: string]> = [
  [1, 'DravonConnect-'],
  [2, 'VellmarZoneConnect-'],
  [10, 'Ostrel-'],
  [11, 'Quendis'],
  [12, 'Tessel Sound'],
  [13, 'Brunda-'],
  [14, 'Kovex-'],
  [15, 'Nullis-'],
  [16, 'Primox-'],
  [17, 'Traben-'],
  [18, 'Zarolin-'],
  [19, 'Fenora-'],
  [20, 'Grelix-'],
  [21, 'Vantor-Pro-'],
  [22, 'Vantor-Com-'],
  [23, 'Halven-'],
  [24, 'Mirex-'],
  [25, 'Stravik-'],
  [26, 'Rodenal-'],
  [27, 'Olmet-'],
  [10001, 'DravonWS1-'],
  [10023, 'HalvenWS1-'],
];

const MAX_VERSION_LENGTH = 256;

/**
 * A version in plain canonical SemVer form: no "v", no build metadata, no
 * surrounding blanks, numbers within 2^53-1, at most 256 characters.
 */
export function isValidVersion(text: unknown): text is string {
  if (typeof text !== 'string' || text.length > MAX_VERSION_LENGTH) return false;
  // semver.valid() trims, drops a leading "v" and build metadata: only a text
  // that comes back unchanged was canonical already.
  return semver.valid(text) === text;
}

const DIGITS = /^[0-9]+$/;

/** Order of two pre-release identifiers; digits-only ones compare as exact numbers. */
function compareIdentifiers(a: string, b: string): number {
  const an = DIGITS.test(a);
  const bn = DIGITS.test(b);
  if (an && bn) {
    const x = BigInt(a);
    const y = BigInt(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** SemVer precedence of two valid versions (negative, 0 or positive). */
export function compareVersions(a: string, b: string): number {
  const x = new semver.SemVer(a);
  const y = new semver.SemVer(b);
  const main = x.compareMain(y);
  if (main !== 0) return main;
  // The pre-release is compared from its text: the parser turns identifiers
  // into floating-point numbers, which cannot tell big ones apart.
  const xp = x.prerelease.length === 0 ? [] : x.version.slice(x.version.indexOf('-') + 1).split('.');
  const yp = y.prerelease.length === 0 ? [] : y.version.slice(y.version.indexOf('-') + 1).split('.');
  if (xp.length === 0 || yp.length === 0) return yp.length - xp.length;
  for (let i = 0; i < Math.min(xp.length, yp.length); i++) {
    const c = compareIdentifiers(xp[i], yp[i]);
    if (c !== 0) return c;
  }
  return Math.sign(xp.length - yp.length);
}

/**
 * Lenient reading for display rules: blanks around, one leading "v" and build
 * metadata are accepted; null when the text is no version even so.
 */
export function parseLenientVersion(text: string): semver.SemVer | null {
  if (text.length > MAX_VERSION_LENGTH) return null;
  return semver.parse(text);
}

export interface FirmwareEntry {
  /** The firmware file as the folder listing gave it. */
  file: FileEntry;
  /** Version taken from the file name; always a valid version. */
  version: string;
}

export class FirmwareHelper {
  /** Newest entry per software ID. */
  readonly firmwareEntries = new Map<number, FirmwareEntry>();

  /** Builds the catalogue from the shipped firmware folder. */
  static async create(): Promise<FirmwareHelper> {
    const h = host();
    const path = await h.pathJoin('resources', 'firmware');
    const entries = await h.readDir(path, { baseDir: 'Resource', recursive: true });
    return FirmwareHelper.createFromFiles(entries);
  }

  /** Builds the catalogue from the top-level entries of a folder listing. */
  static createFromFiles(entries: readonly FileEntry[]): FirmwareHelper {
    const helper = new FirmwareHelper();
    for (const file of entries) {
      const name = file?.name;
      if (typeof name !== 'string' || name === '') continue;
      // Only regular files are firmware: a folder with a firmware-like name
      // would make every update of its software ID fail reading it.
      if (file.children !== undefined) continue;
      const row = SOFTWARE_ID_PREFIXES.find(([, prefix]) => name.startsWith(prefix));
      if (!row) continue;
      const [softwareId, prefix] = row;
      const version = FirmwareHelper.getValidVersion(name, prefix);
      if (version === undefined) {
        logWarn(`Invalid firmware version: ${name}`);
        continue;
      }
      const stored = helper.firmwareEntries.get(softwareId);
      if (!stored) {
        logDebug(`Adding firmware entry for SWID, ${softwareId}`);
        helper.firmwareEntries.set(softwareId, { file, version });
      } else if (compareVersions(stored.version, version) < 0) {
        logDebug(`Updating firmware entry for SWID, ${softwareId}`);
        helper.firmwareEntries.set(softwareId, { file, version });
      }
    }
    return helper;
  }

  /** The version in a firmware file name "<prefix><version>.bin", if it has one. */
  static getValidVersion(fileName: string, prefix: string): string | undefined {
    if (!fileName.endsWith('.bin')) {
      logWarn(`Invalid extension: ${fileName}`);
      return undefined;
    }
    if (!fileName.startsWith(prefix)) {
      logWarn(`Invalid prefix: path=${fileName}, prefix=${prefix}`);
      return undefined;
    }
    const version = fileName.slice(prefix.length, fileName.length - '.bin'.length);
    return isValidVersion(version) ? version : undefined;
  }

  static isValidVersion(text: string): boolean {
    return isValidVersion(text);
  }

  isValidVersion(text: string): boolean {
    return isValidVersion(text);
  }

  /**
   * The entry to offer a device. A device without a valid version is offered
   * the catalogue's file whatever it runs.
   */
  getAvailableUpdate(softwareId: number, deviceVersion: string): FirmwareEntry | undefined {
    const entry = this.firmwareEntries.get(softwareId);
    if (!isValidVersion(deviceVersion)) {
      logWarn(`Invalid semver "${deviceVersion}" - returning latest firmware`);
      return entry;
    }
    if (entry && compareVersions(entry.version, deviceVersion) > 0) return entry;
    return undefined;
  }
}
