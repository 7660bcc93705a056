// The control page and the not-found page for keyboard and assistive
// technology users, in the real app: axe-core's rules, a session without
// pointer, and a device whose page never answers.
import { createServer, type Server, type Socket } from 'node:net';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { AppSession, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { fleetAmp } from '../testing/fleetDevices';
import { appSuiteHooks, controlNames, menuItem, search, seriousViolations } from './views';

const device = (id: string, name: string, n: number, txt: Record<string, string>, extra: object = {}) =>
  fleetAmp(id, name, `127.0.1.${n}`, { firmware_version: '2.0.0', ...txt }, { web: true, ...extra });

// Announced in this order; the page lists them by name.
// The device page tells the fleet what it shows: the test cannot look into
// the device view, which runs in a web process of its own.
const REPORT_TEXT = "fetch('/report', { method: 'POST', body: JSON.stringify({ text: document.body.innerText }) });";

const FLEET = {
  devices: [
    device('right', 'Stage Right', 62, { model: 'HM 8', serial: 'R-0062' }, { web_script: REPORT_TEXT }),
    device('left', 'Stage Left', 61, { model: 'HM 8', serial: 'L-0061' }),
    // its web port is held by the test's own server, which never answers
    device('silent', 'Silent Amp', 64, { model: 'HM 8', serial: 'S-0064' }, { serve: false }),
    device('panel', 'Panel Lobby', 63, { model: 'WS1', model_id: '10001', vendor_id: '10001', serial: 'P-0063' }),
    device('other', 'Other Brand', 65, { vendor: 'Elsewhere', vendor_id: '7', software_id: '7', serial: 'O-1' }),
  ],
};

/** What has the keyboard focus: a card's name, the text of a header, or its tag and classes. */
function focused(d: WebDriver): Promise<string> {
  return d.executeScript(`
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    const card = e.closest('.root');
    if (card) return 'card:' + card.querySelector('.bold').textContent.trim();
    if (e.matches('.group .q-item')) return 'group:' + e.getAttribute('aria-label');
    if (e.matches('.search-field input')) return 'search';
    if (e.matches('.search-icon')) return 'clear';
    if (e.matches('.device-frame')) return 'frame';
    if (e.matches('.q-tab')) return 'tab:' + e.textContent.trim();
    if (e.closest('.discovery-status')) return 'status:' + (e.getAttribute('aria-label') || e.textContent.trim() || e.tagName.toLowerCase());
    return e.tagName.toLowerCase() + '.' + [...e.classList].join('.');`) as Promise<string>;
}

async function press(d: WebDriver, ...keys: string[]): Promise<void> {
  await d.actions().sendKeys(...keys).perform();
}

/** Tabs forward until `want` has the focus; returns every stop on the way. */
async function tabTo(d: WebDriver, want: string, limit = 30): Promise<string[]> {
  const stops: string[] = [];
  for (let i = 0; i < limit; i++) {
    await press(d, Key.TAB);
    const now = await focused(d);
    stops.push(now);
    if (now === want) return stops;
  }
  throw new Error(`no focus on ${want} after ${limit} tabs: ${stops.join(' > ')}`);
}

describe.runIf(insideNamespace())('keyboard and accessibility in the real app', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;
  let base = '';
  // Holds the silent device's web port: takes every connection, answers none.
  let silentServer: Server;
  const silentSockets: Socket[] = [];
  let silentConnections = 0;

  const home = async () => {
    await d.get(`${base}#/control`);
    await waitFor('the sorted cards', async () => (await controlNames(d)).length === 4, 30_000);
  };

  beforeAll(async () => {
    silentServer = createServer((s) => {
      silentConnections += 1;
      silentSockets.push(s);
      s.on('error', () => undefined);
    });
    await new Promise<void>((res, rej) => {
      silentServer.once('error', rej);
      silentServer.listen(80, '127.0.1.64', () => res());
    });
    await fleet.start(FLEET);
    await app.start();
    d = app.driver;
    await d.manage().setTimeouts({ script: 60_000 });
    base = (await d.getCurrentUrl()).split('#')[0];
  });
  appSuiteHooks('a11y', app, fleet, {
    cleanup: async () => {
      for (const s of silentSockets) s.destroy();
      await new Promise((res) => silentServer?.close(res));
    },
  });

  it('lists the devices by name with their serials, and counts the other vendor\'s device', async () => {
    await home();
    expect(await controlNames(d)).toEqual(['Silent Amp', 'Stage Left', 'Stage Right', 'Panel Lobby']);
    const serials = await d.executeScript(
      `return [...document.querySelectorAll('.groups .serial')].map((e) => e.textContent.trim());`,
    );
    expect(serials).toEqual(['S/N S-0064', 'S/N L-0061', 'S/N R-0062', 'S/N P-0063']);
    expect(await d.findElement(By.css('.other-vendors')).getText()).toBe('1 device of other vendors hidden');
  });

  it('opens a device page by keyboard alone, in a sensible order, with a visible focus', async () => {
    await home();
    await d.executeScript('document.activeElement?.blur();');
    const stops = await tabTo(d, 'card:Stage Left');
    // the tabs, the search, then the amps' header and its cards
    const from = stops.indexOf('search');
    expect(from).toBeGreaterThan(-1);
    expect(stops.slice(from)).toEqual(['search', 'group:amps (3)', 'card:Silent Amp', 'card:Stage Left']);
    const ring = (await d.executeScript(`const s = getComputedStyle(document.activeElement);
      return [s.outlineStyle, s.outlineWidth];`)) as string[];
    expect(ring).toEqual(['solid', '2px']);

    const frame = await d.findElement(By.css('.device-frame'));
    await press(d, Key.SPACE);
    await waitFor('the first page', async () => (await frame.getAttribute('data-src')) === 'http://127.0.1.61/');
    await press(d, Key.TAB);
    expect(await focused(d)).toBe('card:Stage Right');
    await press(d, Key.ENTER);
    await waitFor('the second page', async () => (await frame.getAttribute('data-src')) === 'http://127.0.1.62/');
    expect(await frame.getAttribute('title')).toBe('Stage Right');
    // onward to the frame: a panel is no stop; discovery's own controls come last in the list
    const onward = await tabTo(d, 'frame');
    expect(onward[0]).toBe('group:devices (1)');
    expect(onward.at(-1)).toBe('frame');
    expect(onward.slice(1, -1).every((s) => s.startsWith('status:'))).toBe(true);

    await waitFor('the device page\'s content', async () =>
      (await fleet.device('right')).reports?.some((r) => (r as { text?: string }).text?.includes('Stage Right')));
  });

  it('clears the search from the keyboard', async () => {
    await home();
    const input = await d.findElement(By.css('.search-field input'));
    await input.sendKeys('l-006');
    await waitFor('the result', async () =>
      (await d.executeScript(`return [...document.querySelectorAll('.results .bold')].map((e) => e.textContent);`) as string[])
        .join() === 'Stage Left');
    await press(d, Key.TAB);
    expect(await focused(d)).toBe('clear');
    await press(d, Key.ENTER);
    expect(await input.getAttribute('value')).toBe('');
    expect(await focused(d)).toBe('search');
  });

  it('copies a card\'s IP address from its context menu', async () => {
    await home();
    const card = await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'root')][.//div[contains(@class,'bold') and text()='Panel Lobby']]"));
    const item = await menuItem(d, card, '.copy-ip');
    expect(await item.getText()).toBe('Copy IP address');
    await item.click();
    // pasted back into the search field, the address finds its card
    const input = await d.findElement(By.css('.search-field input'));
    await input.click();
    await input.sendKeys(Key.chord(Key.CONTROL, 'v'));
    await waitFor('the pasted address', async () => (await input.getAttribute('value')) === '127.0.1.63', 10_000);
    await search(d, '');
  });

  it('says so when a device page does not answer, and tries again', async () => {
    await home();
    const before = silentConnections;
    await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'bold') and text()='Silent Amp']")).click();
    const text = await waitFor('the message', async () => {
      const found = await d.findElements(By.css('.frame-failed-text'));
      return found.length ? found[0].getText() : undefined;
    }, 30_000);
    expect(text).toBe('The device page at http://127.0.1.64/ does not answer');
    expect(silentConnections).toBeGreaterThan(before);

    const asked = silentConnections;
    await d.findElement(By.css('.try-again')).click();
    expect(await d.findElements(By.css('.frame-failed-text'))).toHaveLength(0);
    await waitFor('a new request', async () => silentConnections > asked, 10_000);
    await waitFor('the message again', async () => (await d.findElements(By.css('.frame-failed-text'))).length === 1, 30_000);

    // a device that answers clears it
    await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'bold') and text()='Stage Left']")).click();
    expect(await d.findElements(By.css('.frame-failed-text'))).toHaveLength(0);
  });

  it('has no serious or critical axe findings on the control page', async () => {
    await home();
    // a device chosen, the groups, then the search results with the clear icon
    await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'bold') and text()='Stage Left']")).click();
    expect(await seriousViolations(d)).toEqual([]);
    await search(d, 'stage');
    await waitFor('the results', async () => (await d.findElements(By.css('.results .root'))).length === 2);
    expect(await seriousViolations(d)).toEqual([]);
    await search(d, '');
  });

  it('has no serious or critical axe findings on the not-found page', async () => {
    await d.get(`${base}#/no/such/page`);
    await waitFor('the not-found page', async () => (await d.findElements(By.css('.not-found'))).length === 1);
    expect(await seriousViolations(d)).toEqual([]);
  });
});
