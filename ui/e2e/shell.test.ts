// The window on a laptop-sized screen, the View menu's zoom, and a device
// page opened in the desktop's browser, in the real app. The desktop's
// default browser is a script registered for http: in the test's own HOME,
// so the address the app hands over can be read back.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { AppSession, TITLE, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { appSuiteHooks, menuItem, search } from './views';
import { AMP_TXT } from '../testing/fleetDevices';

const SCREEN = { width: 1366, height: 768 };

// 30 amps: more cards than the panel shows, and more rows than the page.
const FLEET = {
  generate: {
    count: 30,
    name: 'Amp {i}',
    id: 'amp-{i}',
    host: 'amp-{i}.local.',
    ipv4: '127.0.7.10',
    port: 8080,
    start: 10,
    txt: { ...AMP_TXT, model: 'HM 8', serial: 'SN{i}', firmware_version: '2.0.0' },
  },
};

// A bridge call beside the page's own client (the relay answers any id).
async function rawCall(d: WebDriver, cmd: string, args: unknown): Promise<{ ok: boolean; error?: string }> {
  return (await d.executeAsyncScript(
    `
    const done = arguments[arguments.length - 1];
    const id = 'e2e-' + Math.random();
    const onReply = (e) => {
      if (typeof e.detail !== 'string' || !e.detail.startsWith(id + '\\n')) return;
      document.removeEventListener('hm-bridge-reply', onReply);
      done(JSON.parse(e.detail.slice(id.length + 1)));
    };
    document.addEventListener('hm-bridge-reply', onReply);
    document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\\n' + JSON.stringify({ cmd: arguments[0], args: arguments[1] }) }));
  `,
    cmd,
    args,
  )) as { ok: boolean; error?: string };
}

// Scrolls every scrolling part to its end (the lists render what is in view),
// then brings the last element that matches into view and says whether a
// pointer there would hit it.
async function reach(d: WebDriver, selector: string): Promise<string> {
  await d.executeScript(`
    document.scrollingElement.scrollTop = 1e9;
    document.querySelectorAll('.q-scrollarea__container').forEach((c) => { c.scrollTop = 1e9; });`);
  await new Promise((r) => setTimeout(r, 400));
  return (await d.executeScript(
    `
    const all = document.querySelectorAll(arguments[0]);
    const el = all[all.length - 1];
    if (!el) return 'missing';
    el.scrollIntoView({ block: 'center', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    const fits = r.top >= -1 && r.left >= -1 && r.bottom <= innerHeight + 1 && r.right <= innerWidth + 1;
    if (!fits) return 'outside the view: ' + JSON.stringify(r) + ' in ' + innerWidth + 'x' + innerHeight;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 8));
    return hit && (hit === el || el.contains(hit)) ? 'ok' : 'covered by ' + (hit ? hit.className : 'nothing');`,
    selector,
  )) as string;
}

function xdotool(display: string, ...args: string[]): string {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

describe.runIf(insideNamespace())('the window on a 1366 x 768 screen', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  const opened = join(app.home, 'browser-opened.txt');
  let d: WebDriver;
  let base = '';

  beforeAll(async () => {
    // The desktop's default browser for http: writes down what it was given.
    const apps = join(app.home, '.local', 'share', 'applications');
    mkdirSync(apps, { recursive: true });
    const browser = join(app.home, 'browser.sh');
    writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    chmodSync(browser, 0o755);
    writeFileSync(
      join(apps, 'hm-test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test Browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;\n`,
    );
    mkdirSync(join(app.home, '.config'), { recursive: true });
    writeFileSync(join(app.home, '.config', 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=hm-test-browser.desktop\n');

    await fleet.start(FLEET);
    await app.start({
      screen: `${SCREEN.width}x${SCREEN.height}`,
      env: { XDG_CONFIG_HOME: join(app.home, '.config'), XDG_DATA_DIRS: '/usr/share' },
    });
    d = app.driver;
    await d.manage().setTimeouts({ script: 30_000 });
    base = (await d.getCurrentUrl()).split('#')[0];
    await waitFor('30 devices', async () => (await d.findElements(By.css('.groups .group'))).length > 0 &&
      ((await d.executeScript(`return document.querySelector('.group-label')?.textContent`)) as string)?.includes('(30)'), 60_000);
  });
  appSuiteHooks('shell', app, fleet);

  it('fits the screen, and every control can be reached', async () => {
    // the interface asks for 1280 x 800, and as much for the minimum: both are held to the screen
    const rect = await waitFor('the window sized by the interface', async () => {
      const r = await d.manage().window().getRect();
      return r.width === 1280 ? r : undefined;
    });
    expect(rect.height).toBeLessThanOrEqual(SCREEN.height);
    const win = xdotool(app.display.name, 'search', '--onlyvisible', '--name', `^${TITLE}$`).split('\n')[0];
    const hints = await waitFor('the minimum size', () => {
      const m = /minimum size: (\d+) by (\d+)/.exec(execFileSync('xprop', ['-id', win, 'WM_NORMAL_HINTS'], {
        env: { ...process.env, DISPLAY: app.display.name }, encoding: 'utf8' }));
      return m ? [Number(m[1]), Number(m[2])] : undefined;
    }, 10_000);
    expect(hints).toEqual([1280, SCREEN.height]);

    await d.get(`${base}#/control`);
    await waitFor('the cards', async () => (await d.findElements(By.css('.group-devices .root'))).length > 0);
    for (const sel of ['.search-bar input', '.group-devices .root', '.device-frame', '.app-tabs .q-tab'])
      expect([sel, await reach(d, sel)]).toEqual([sel, 'ok']);
    await d.get(`${base}#/update`);
    await waitFor('the rows', async () => (await d.findElements(By.css('.update-table tbody tr'))).length > 0);
    for (const sel of ['.update-all', '.update-table tbody tr:not(.rows-before)', '.save-report'])
      expect([sel, await reach(d, sel)]).toEqual([sel, 'ok']);
  });

  it('zooms the page in, out and back to the actual size from the View menu\'s shortcuts', async () => {
    await d.get(`${base}#/control`);
    const win = xdotool(app.display.name, 'search', '--onlyvisible', '--name', `^${TITLE}$`).split('\n')[0];
    const width = async () => (await d.executeScript('return window.innerWidth')) as number;
    const actual = await width();
    const press = async (keys: string, what: string, check: (w: number) => boolean) => {
      xdotool(app.display.name, 'windowfocus', '--sync', win);
      xdotool(app.display.name, 'key', '--clearmodifiers', keys);
      return waitFor(what, async () => ((w) => (check(w) ? w : undefined))(await width()), 10_000);
    };
    const zoomedIn = await press('ctrl+plus', 'a zoomed-in page', (w) => w < actual);
    await press('ctrl+minus', 'one step back', (w) => Math.abs(w - actual) <= 1);
    await press('ctrl+minus', 'a zoomed-out page', (w) => w > actual);
    await press('ctrl+0', 'the actual size', (w) => w === actual);
    expect(zoomedIn).toBeLessThan(actual);
  });

  it('opens a card\'s device page in the desktop\'s browser, and refuses anything but plain http', async () => {
    await d.get(`${base}#/control`);
    await waitFor('the search field', async () => (await d.findElements(By.css('.search-bar input'))).length > 0);
    await search(d, 'Amp 10');
    const card = await waitFor('the card', async () => (await d.findElements(By.css('.results .root')))[0]);
    const item = await menuItem(d, card, '.open-browser');
    expect(await item.getText()).toBe('Open in browser');
    await item.click();
    const lines = await waitFor('the browser started', () => existsSync(opened) && readFileSync(opened, 'utf8'), 20_000);
    expect(lines).toBe('http://127.0.7.10/\n');
    await search(d, '');

    const refusal = 'only an http: address without a user name or password can be opened in the browser';
    for (const url of ['https://127.0.7.10/', 'http://admin:secret@127.0.7.10/', 'http://@127.0.7.10/', 'file:///etc/passwd',
      'javascript:alert(1)', 'http:///etc/passwd', 'http://127.0.7.10/a b', 'http://127.0.7.10\\@evil/', '']) {
      expect([url, await rawCall(d, 'hm:shell|open_url', { url })]).toEqual([url, { ok: false, error: refusal }]);
    }
    expect(readFileSync(opened, 'utf8')).toBe('http://127.0.7.10/\n');
    expect(app.logText()).not.toContain('secret');
  });
});
