// Reading the app's pages and its store from a WebDriver session, and the
// memory of the app's processes.
import { readFileSync, readdirSync } from 'node:fs';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';

export interface Row {
  cells: string[];
  button: boolean;
  spinner: boolean;
  warning: boolean;
  upToDate: boolean;
  /** The upload's percentage while bytes are sent, else null. */
  progress: number | null;
  restarting: boolean;
  verified: boolean;
}

export function updateRows(d: WebDriver): Promise<Row[]> {
  return d.executeScript(`
    return [...document.querySelectorAll('.update-table tbody tr')].map((tr) => {
      const progress = tr.querySelector('.upload-progress');
      return {
        cells: [...tr.querySelectorAll('td')].map((td) => td.textContent.trim()),
        button: !!tr.querySelector('.update-btn'),
        spinner: !!tr.querySelector('.q-spinner'),
        warning: !!tr.querySelector('.warning'),
        upToDate: !!tr.querySelector('.positive.status-icon'),
        progress: progress ? parseInt(progress.textContent, 10) : null,
        restarting: !!tr.querySelector('.restarting'),
        verified: !!tr.querySelector('.verified'),
      };
    });`) as Promise<Row[]>;
}

export const rowOf = (rows: Row[], name: string) => rows.find((r) => r.cells[1] === name);

/** The names on the control page's cards, in page order. */
export function controlNames(d: WebDriver): Promise<string[]> {
  return d.executeScript(
    `return [...document.querySelectorAll('.groups .group .group-devices .root .info .bold')].map((e) => e.textContent.trim());`,
  ) as Promise<string[]>;
}

export function searchResults(d: WebDriver): Promise<string[]> {
  return d.executeScript(
    `return [...document.querySelectorAll('.results .root .info .bold')].map((e) => e.textContent.trim());`,
  ) as Promise<string[]>;
}

export async function search(d: WebDriver, text: string): Promise<void> {
  const input = await d.findElement(By.css('.search-bar input, .content input'));
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (text) await input.sendKeys(text);
}

/**
 * How many cards the control page shows under a name, found through its search
 * field: the lists render only the cards in view, so a long list hides the rest.
 * Leaves the name in the search field; clear it with search(d, '').
 */
export async function cardsNamed(d: WebDriver, name: string): Promise<number> {
  const input = await d.findElement(By.css('.search-bar input, .content input'));
  if ((await input.getAttribute('value')) !== name) await search(d, name);
  return (await searchResults(d)).filter((n) => n === name).length;
}

/** The text of a row's warning tooltip on the update page. */
export function warningText(d: WebDriver, name: string): Promise<string> {
  return statusTooltip(d, name, 'warning');
}

/** The text of the tooltip of a row's status icon ("warning" or "verified") on the update page. */
export async function statusTooltip(d: WebDriver, name: string, kind: 'warning' | 'verified'): Promise<string> {
  const icon = await d.findElement(By.xpath(`//tr[td[normalize-space()='${name}']]//span[contains(@class,'${kind}')]`));
  await d.actions().move({ origin: icon }).perform();
  const tip = await d.wait(until.elementLocated(By.css('.q-tooltip')), 10_000);
  // the text as rendered, also while the tooltip still fades in
  let text = '';
  await d.wait(async () => (text = String(await tip.getAttribute('textContent')).trim()) !== '', 10_000).catch(() => undefined);
  await d.actions().move({ x: 5, y: 5 }).perform();
  await d.wait(until.stalenessOf(tip), 10_000).catch(() => undefined);
  return text;
}

// The page's state store, through the mounted Vue application.
const STORE = `document.querySelector('#q-app').__vue_app__.config.globalProperties.$pinia._s.get('app')`;

export interface StoreRecord {
  service: string;
  name: string;
  host: string;
  serial: string;
  firmwareVersion: string;
}

/** Every record of the registry (all vendors), in registry order. */
export function registry(d: WebDriver): Promise<StoreRecord[]> {
  return d.executeScript(`return ${STORE}.devices.map((r) => ({
    service: r.service, name: r.name, host: r.host, serial: r.serial, firmwareVersion: r.firmwareVersion }));`) as Promise<
    StoreRecord[]
  >;
}

export async function setStoreField(d: WebDriver, field: string, value: unknown): Promise<void> {
  await d.executeScript(`${STORE}[arguments[0]] = arguments[1];`, field, value);
}

export interface Memory {
  pid: number;
  name: string;
  rssKiB: number;
  pssKiB: number;
}

/** Every process below `root` (not itself) with its resident and proportional set size. */
export function processTreeMemory(root: number): Memory[] {
  const parent = new Map<number, number>();
  const names = new Map<number, string>();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(e), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(e), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const below = (pid: number): boolean => {
    for (let p = parent.get(pid); p !== undefined && p > 0; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  const out: Memory[] = [];
  for (const pid of parent.keys()) {
    if (!below(pid)) continue;
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (k: string) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      out.push({ pid, name: names.get(pid) ?? '?', rssKiB: field('Rss'), pssKiB: field('Pss') });
    } catch {
      // ended meanwhile
    }
  }
  return out.sort((a, b) => a.pid - b.pid);
}
