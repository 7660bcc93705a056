// Reading the app's pages and its store from a WebDriver session, the
// memory of the app's processes, and the hooks every suite of the app shares.
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { afterAll, afterEach } from 'vitest';
import { waitFor, type AppSession } from './harness';
import type { Fleet } from './fleet';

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
  serial: string;
  /** A failed row's reason and the host's words beneath it, else empty. */
  reason: string;
  cause: string;
  retry: boolean;
  cancel: boolean;
}

/**
 * The rendered rows of the update page. `cells` are the picture, name, IP,
 * model, firmware and status columns as seen on screen (text for screen
 * readers only left out); the serial column is `serial`.
 */
export function updateRows(d: WebDriver): Promise<Row[]> {
  return d.executeScript(`
    const heads = [...document.querySelectorAll('.update-table thead tr.header-row th')].map((th) => th.textContent.trim());
    const serialAt = heads.indexOf('Serial');
    const seen = (td) => {
      const copy = td.cloneNode(true);
      copy.querySelectorAll('.sr-only').forEach((e) => e.remove());
      return copy.textContent.trim();
    };
    const text = (tr, sel) => tr.querySelector(sel)?.textContent.trim() ?? '';
    return [...document.querySelectorAll('.update-table tbody tr')].map((tr) => {
      const progress = tr.querySelector('.upload-progress');
      const tds = [...tr.querySelectorAll('td')];
      return {
        cells: tds.filter((_, i) => i !== serialAt).map(seen),
        serial: serialAt >= 0 && tds[serialAt] ? tds[serialAt].textContent.trim() : '',
        reason: text(tr, '.failure-reason'),
        cause: text(tr, '.failure-cause'),
        retry: !!tr.querySelector('.retry-btn'),
        cancel: !!tr.querySelector('.cancel-btn'),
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

export interface DialogRow {
  name: string;
  ip: string;
  serial: string;
  versions: string;
  ticked: boolean;
}

/** The devices the "Update All" dialog offers, in its order; [] while it is closed. */
export function updateAllDialog(d: WebDriver): Promise<DialogRow[]> {
  return d.executeScript(`
    return [...document.querySelectorAll('.update-all-dialog .candidate')].map((tr) => ({
      name: tr.querySelector('.name').textContent.trim(),
      ip: tr.querySelector('.ip').textContent.trim(),
      serial: tr.querySelector('.serial').textContent.trim(),
      versions: tr.querySelector('.versions').textContent.trim(),
      ticked: tr.querySelector('.tick').getAttribute('aria-checked') === 'true',
    }));`) as Promise<DialogRow[]>;
}

/**
 * Waits for the dialog's zoom-in to end: a click meanwhile can land beside its
 * target, and colours read meanwhile are still fading in.
 */
async function dialogSettled(d: WebDriver): Promise<void> {
  await d.wait(async () => (await d.executeScript(
    `return !document.querySelector('.q-dialog [class*="q-transition--"][class*="-active"]');`)) === true, 10_000);
}

/** Opens the "Update All" dialog and waits until it lists its devices. */
export async function openUpdateAll(d: WebDriver): Promise<DialogRow[]> {
  await d.findElement(By.xpath("//button[contains(@class,'update-all')]")).click();
  let rows: DialogRow[] = [];
  await d.wait(async () => {
    const shown = await d.findElements(By.css('.update-all-dialog .start'));
    return shown.length > 0 && (rows = await updateAllDialog(d)).length > 0;
  }, 20_000);
  await dialogSettled(d);
  return rows;
}

/** Answers the open "Update All" dialog: unticks `untick`, then starts, or cancels. */
export async function answerUpdateAll(d: WebDriver, answer: 'start' | 'cancel', untick: string[] = []): Promise<void> {
  await dialogSettled(d);
  for (const name of untick) {
    const box = await d.findElement(
      By.xpath(`//tr[contains(@class,'candidate')][td[normalize-space()='${name}']]//div[contains(@class,'tick')]`));
    await box.click();
    await d.wait(async () => (await box.getAttribute('aria-checked')) === 'false', 10_000);
  }
  const button = await d.findElement(By.css(`.update-all-dialog .${answer}`));
  await button.click();
  // While the dialog is taken down, the driver may hand back a node already gone.
  await d.wait(async () => {
    try {
      return (await d.findElements(By.css('.update-all-dialog'))).length === 0;
    } catch (e) {
      if ((e as Error).name === 'StaleElementReferenceError') return false;
      throw e;
    }
  }, 20_000);
}

/** A single device's update: its row's button, then the row's question answered. */
export async function updateOne(d: WebDriver, name: string): Promise<void> {
  const inRow = (cls: string) => By.xpath(`//tr[td[normalize-space()='${name}']]//button[contains(@class,'${cls}')]`);
  await d.findElement(inRow('update-btn')).click();
  await d.wait(async () => (await d.findElements(inRow('confirm-btn'))).length === 1, 10_000);
  await d.findElement(inRow('confirm-btn')).click();
}

/** In the open "Update All" dialog: every device at once, not one device first. */
export async function allAtOnce(d: WebDriver): Promise<void> {
  const canary = await d.findElement(By.css('.update-all-dialog .canary'));
  if ((await canary.getAttribute('aria-checked')) === 'true') {
    await canary.click();
    await d.wait(async () => (await canary.getAttribute('aria-checked')) === 'false', 10_000);
  }
}

/** "Update All" confirmed for every device it offers, all at once (not one device first). */
export async function updateAll(d: WebDriver): Promise<void> {
  await openUpdateAll(d);
  await allAtOnce(d);
  await answerUpdateAll(d, 'start');
}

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

export interface Violation {
  id: string;
  impact: string;
  help: string;
  nodes: string[];
}

let axeSource: string | undefined;

/**
 * axe-core's serious and critical findings on the current page. The framed
 * device page is not ours and is left out, and so is the page shell's viewport
 * rule: in a desktop window there is no pinch zoom to allow, the window zooms instead.
 */
export async function seriousViolations(d: WebDriver): Promise<Violation[]> {
  axeSource ??= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  const loaded = await d.executeScript('return typeof window.axe === "object";');
  if (!loaded) await d.executeScript(`${axeSource}\n;window.axe = axe;`);
  const found = (await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.axe.run(document, { iframes: false, resultTypes: ['violations'], rules: { 'meta-viewport': { enabled: false } } })
      .then((r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => n.target.join(' ')) }))))
      .catch((e) => done([{ id: 'axe-error', impact: 'critical', help: String(e), nodes: [] }]));`)) as Violation[];
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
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

/** Keeps the app's artifacts as `name` and prints where, with `details` and the end of the fleet's log. */
export async function reportArtifacts(name: string, app: AppSession, fleet?: Fleet, details = ''): Promise<void> {
  const dir = await app.saveArtifacts(name);
  const fleetLog = fleet ? `\nfleet log:\n${fleet.log.slice(-3000)}` : '';
  console.error(`artifacts in ${dir}${details ? `\n${details}` : ''}${fleetLog}`);
}

/**
 * The hooks of a suite that drives the app: a failed test's artifacts are kept
 * as `<prefix>-<test name>` (with what `details` says); after the suite the app
 * and the fleet stop, then `cleanup` runs.
 */
export function appSuiteHooks(
  prefix: string,
  app: AppSession,
  fleet?: Fleet,
  options: { details?: () => Promise<string>; cleanup?: () => unknown } = {},
): void {
  afterEach(async (ctx) => {
    if (ctx.task.result?.state !== 'fail') return;
    await reportArtifacts(`${prefix}-${ctx.task.name}`, app, fleet, (await options.details?.()) ?? '');
  });
  afterAll(async () => {
    await app.stop();
    await fleet?.stop();
    await options.cleanup?.();
  });
}

/** The rendered update rows as JSON, for a failure's report. */
export async function rowsReport(d: WebDriver): Promise<string> {
  return `rows: ${JSON.stringify(await updateRows(d).catch(() => null))}`;
}

/** Opens the context menu of a card or row and finds its item by CSS selector, once shown. */
export async function menuItem(d: WebDriver, target: WebElement, css: string): Promise<WebElement> {
  await d.actions().contextClick(target).perform();
  return waitFor('the menu', async () => {
    const found = await d.findElements(By.css(css));
    return found.length && (await found[0].isDisplayed()) ? found[0] : undefined;
  });
}

// One bridge round trip from the page, beside the page's own client: the
// relay answers any id it is given.
export async function bridgeRoundTripMs(d: WebDriver): Promise<number> {
  return (await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const id = 'e2e-' + Math.random();
    const t = performance.now();
    const onReply = (e) => {
      if (typeof e.detail !== 'string' || !e.detail.startsWith(id + '\\n')) return;
      document.removeEventListener('hm-bridge-reply', onReply);
      done(JSON.parse(e.detail.slice(id.length + 1)).ok ? performance.now() - t : -1);
    };
    document.addEventListener('hm-bridge-reply', onReply);
    document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\\n{"cmd":"hm:app|version","args":{}}' }));
  `)) as number;
}
