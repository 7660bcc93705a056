// The device page in the real app: shown in a view of its own (own web
// process, no bridge), so a page that spins cannot stall the app's own page.
import { execFileSync } from 'node:child_process';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { AppSession, TITLE, insideNamespace, waitFor } from './harness';
import { Fleet } from './fleet';
import { bridgeRoundTripMs, search, searchResults, seriousViolations } from './views';

const amp = (id: string, name: string, ip: string, extra: object = {}) => ({
  id,
  name,
  host: `${id}.local.`,
  addresses: [ip],
  port: 8080,
  web: true,
  txt: { vendor_id: '1', software_id: '1', model_id: '1001', vendor: 'Dravon', model: 'HM 8', serial: `S-${id}`, firmware_version: '2.1.0' },
  ...extra,
});

// Says it has started, spins for 10 s without yielding, then says so again.
const SPIN_SCRIPT = `fetch('/report', { method: 'POST', body: JSON.stringify({ started: true }) }).then(() => {
  setTimeout(() => {
    const end = Date.now() + 10000;
    while (Date.now() < end) {}
    fetch('/report', { method: 'POST', body: JSON.stringify({ done: true }) });
  }, 200);
});`;

// What the page sees of its surroundings; and a button that says when it has the keyboard.
const LOOK_SCRIPT = `document.body.insertAdjacentHTML('beforeend', '<button id="b">b</button>');
document.getElementById('b').addEventListener('focus', () =>
  fetch('/report', { method: 'POST', body: JSON.stringify({ focus: 'button' }) }));
fetch('/report', { method: 'POST', body: JSON.stringify({
  text: document.body.innerText,
  bridge: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hm),
  top: (() => { try { return typeof window.top.document; } catch (e) { return e.name; } })(),
}) });`;


// A page all in one colour, to be told apart from the app's on the screen.
const RED_SCRIPT = `document.documentElement.style.background = '#ff0000';
document.body.style.background = '#ff0000';
fetch('/report', { method: 'POST', body: JSON.stringify({ painted: true }) });`;

function appWindow(app: AppSession): string {
  const env = { ...process.env, DISPLAY: app.display.name };
  return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`], { env, encoding: 'utf8' }).split('\n')[0];
}

/**
 * The colour the X server shows at a point of the page (CSS pixels of its
 * viewport): what the user sees, native device view included, which the
 * driver's own screenshots leave out.
 */
async function shownAt(app: AppSession, x: number, y: number): Promise<string> {
  const env = { ...process.env, DISPLAY: app.display.name };
  const innerHeight = (await app.driver.executeScript('return window.innerHeight')) as number;
  const win = appWindow(app);
  const height = Number(execFileSync('xwininfo', ['-id', win], { env, encoding: 'utf8' }).match(/Height: (\d+)/)![1]);
  // the menu bar is above the page
  const top = height - innerHeight;
  return execFileSync('import', ['-window', win, '-crop', `1x1+${Math.round(x)}+${Math.round(y + top)}`, '-depth', '8', 'txt:-'], { env, encoding: 'utf8' })
    .match(/#[0-9A-F]{6}/i)![0].toUpperCase();
}

/** Real key presses on the app's window, where GTK sends them to the focused view. */
function keys(app: AppSession, ...names: string[]): void {
  const env = { ...process.env, DISPLAY: app.display.name };
  execFileSync('xdotool', ['windowfocus', '--sync', appWindow(app)], { env });
  for (const k of names) execFileSync('xdotool', ['key', '--delay', '100', k], { env });
}

const activeElement = (d: WebDriver) =>
  d.executeScript(`const e = document.activeElement;
    return document.hasFocus() ? (e === document.body ? 'body' : e.className) : 'elsewhere';`) as Promise<string>;

const pick = (d: WebDriver, name: string) =>
  d.findElement(By.xpath(`//div[contains(@class,'group-devices')]//div[contains(@class,'bold') and text()='${name}']`)).click();

describe.runIf(insideNamespace())('the device page in a view of its own', () => {
  const fleet = new Fleet();
  const app = new AppSession();
  let d: WebDriver;

  beforeAll(async () => {
    await fleet.start({
      devices: [
        amp('spinner', 'Spinner', '127.0.7.1', { web_script: SPIN_SCRIPT }),
        amp('looker', 'Looker', '127.0.7.2', { web_script: LOOK_SCRIPT }),
        amp('red', 'Red', '127.0.7.3', { web_script: RED_SCRIPT }),
        // nothing listens on its port 80
        amp('blank', 'Blank', '127.0.7.4', { web: false }),
      ],
    });
    await app.start();
    d = app.driver;
    await waitFor('the cards', async () => (await d.findElements(By.css('.group-devices .root'))).length === 4, 60_000);
  });
  afterEach(async (ctx) => {
    if (ctx.task.result?.state === 'fail') {
      const dir = await app.saveArtifacts(`deviceview-${ctx.task.name}`);
      console.error(`artifacts in ${dir}\nfleet log:\n${fleet.log.slice(-3000)}`);
    }
  });
  afterAll(async () => {
    await app.stop();
    await fleet.stop();
  });

  it('before a device is chosen: a hint under "No connection", and a search that finds nothing says so', async () => {
    expect(await d.findElement(By.css('.no-connection-hint')).getText()).toBe(
      'Choose an amplifier on the left to show its page');
    const empty = await seriousViolations(d);
    expect(empty, JSON.stringify(empty, null, 1)).toEqual([]);
    // a pasted serial with a trailing blank
    await search(d, 'S-nobody ');
    const note = await waitFor('the note', async () => {
      const found = await d.findElements(By.css('.no-match'));
      return found.length ? found[0].getText() : undefined;
    }, 10_000);
    expect(note).toBe('No device matches "S-nobody "');
    const none = await seriousViolations(d);
    expect(none, JSON.stringify(none, null, 1)).toEqual([]);
    await search(d, '');
    await waitFor('the note gone', async () => (await d.findElements(By.css('.no-match'))).length === 0, 10_000);
  });

  it('shows the chosen page with no bridge in it, named after its device', async () => {
    await pick(d, 'Looker');
    const report = (await waitFor('the page\'s report', async () => (await fleet.device('looker')).reports?.[0], 20_000)) as
      { text: string; bridge: string; top: string };
    expect(report.text).toContain('Looker');
    expect(report.bridge).toBe('undefined');
    // still a framed page, as inside the app's page: the document around it is out of reach
    expect(report.top).toBe('SecurityError');
    const box = await d.findElement(By.css('.device-frame'));
    expect(await box.getAttribute('data-src')).toBe('http://127.0.7.2/');
    expect(await box.getAttribute('title')).toBe('Looker');
    // loaded: no "does not answer" after the watch's 10 s
    await new Promise((r) => setTimeout(r, 11_000));
    expect(await d.findElements(By.css('.frame-failed-text'))).toHaveLength(0);
  });

  it('takes the keyboard into the device page and gives it back to the app\'s page', async () => {
    await d.executeScript(`document.querySelector('.device-frame').focus()`);
    await new Promise((r) => setTimeout(r, 500));
    expect(await activeElement(d)).toBe('elsewhere');
    keys(app, 'Tab');
    await waitFor('the device page\'s button', async () =>
      (await fleet.device('looker')).reports?.some((r) => (r as { focus?: string }).focus === 'button'), 10_000);
    // past the device page's last control: on to the app's page, not stuck in the view
    keys(app, 'Tab');
    const back = await waitFor('the keyboard back in the app', async () => {
      const now = await activeElement(d);
      return now !== 'elsewhere' ? now : undefined;
    }, 10_000);
    expect(back).not.toContain('device-frame');
    // Shift+Tab out of it goes back to the element before the frame
    await d.executeScript(`document.querySelector('.device-frame').focus()`);
    await waitFor('the keyboard in the device view', async () => (await activeElement(d)) === 'elsewhere', 10_000);
    // (the first press may land on the device page's one control, the next leaves it)
    for (let i = 0; i < 2 && (await activeElement(d)) === 'elsewhere'; i++) {
      keys(app, 'shift+Tab');
      await new Promise((r) => setTimeout(r, 1000));
    }
    const before = await waitFor('the keyboard back in the app', async () => {
      const now = await activeElement(d);
      return now !== 'elsewhere' ? now : undefined;
    }, 10_000);
    expect(before).not.toContain('device-frame');
  });

  it('steps aside for a menu of the app\'s page that opens over it', async () => {
    await pick(d, 'Red');
    await waitFor('the page painted', async () => (await fleet.device('red')).reports?.length, 20_000);
    const frame = (await d.executeScript(`const r = document.querySelector('.device-frame').getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };`)) as { x: number; y: number; width: number; height: number };
    await waitFor('the device page on the screen', async () =>
      (await shownAt(app, frame.x + frame.width / 2, frame.y + frame.height / 2)) === '#FF0000', 20_000);

    // a card's context menu, opened at its right edge, reaches over the frame
    const card = await d.findElement(By.xpath("//div[contains(@class,'group-devices')]//div[contains(@class,'root')][.//div[contains(@class,'bold') and text()='Red']]"));
    const cardBox = (await d.executeScript(`const r = arguments[0].getBoundingClientRect(); return { w: r.width };`, card)) as { w: number };
    await d.actions().move({ origin: card, x: Math.floor(cardBox.w / 2) - 4, y: 0 }).contextClick().perform();
    const menu = await waitFor('the menu', async () => {
      const found = await d.findElements(By.css('.copy-ip'));
      return found.length && (await found[0].isDisplayed()) ? found[0] : undefined;
    });
    const item = (await d.executeScript(`const r = arguments[0].getBoundingClientRect();
      return { right: r.right, y: r.top + r.height / 2 };`, menu)) as { right: number; y: number };
    expect(item.right).toBeGreaterThan(frame.x + 10);
    // inside the menu item and inside the frame: the menu, not the device page
    const px = (frame.x + item.right) / 2;
    await waitFor('the menu on the screen', async () => (await shownAt(app, px, item.y)) !== '#FF0000', 10_000);

    await d.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('the menu gone', async () => (await d.findElements(By.css('.copy-ip'))).length === 0, 10_000);
    // back, the same page still loaded (not loaded again)
    await waitFor('the device page back', async () => (await shownAt(app, px, item.y)) === '#FF0000', 10_000);
    expect((await fleet.device('red')).reports).toHaveLength(1);
  });

  it('keeps the app\'s page responsive while the device page spins for 10 s', async () => {
    await pick(d, 'Spinner');
    await waitFor('the spin to start', async () => (await fleet.device('spinner')).reports?.length, 20_000);
    await new Promise((r) => setTimeout(r, 1000));

    const roundTrip = await bridgeRoundTripMs(d);
    const t = Date.now();
    const input = await d.findElement(By.css('.search-bar input'));
    await input.sendKeys('look');
    await waitFor('the search result', async () => (await searchResults(d)).join() === 'Looker', 8_000, 50);
    const redraw = Date.now() - t;
    // all of it while the device page still spins
    expect((await fleet.device('spinner')).reports).toEqual([{ started: true }]);
    console.info(`during the spin: bridge round trip ${roundTrip.toFixed(1)} ms, search redraw ${redraw} ms`);
    // -1 is a failed call; the page's clock is coarse, so a quick one can read 0
    expect(roundTrip).toBeGreaterThanOrEqual(0);
    expect(roundTrip).toBeLessThan(3000);
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await waitFor('the spin to end', async () => (await fleet.device('spinner')).reports?.length === 2, 30_000);
  });

  it('says so within 11 s when a device has no web page, and tries again on request', async () => {
    await pick(d, 'Blank');
    const t = Date.now();
    const text = await waitFor('the message', async () => {
      const found = await d.findElements(By.css('.frame-failed-text'));
      return found.length ? found[0].getText() : undefined;
    }, 15_000, 100);
    expect(Date.now() - t).toBeLessThan(11_000);
    expect(text).toBe('The device page at http://127.0.7.4/ does not answer');
    const failed = await seriousViolations(d);
    expect(failed, JSON.stringify(failed, null, 1)).toEqual([]);
    await d.findElement(By.css('.frame-failed .try-again')).click();
    expect(await d.findElements(By.css('.frame-failed-text'))).toHaveLength(0);
    await waitFor('the message again', async () => (await d.findElements(By.css('.frame-failed-text'))).length === 1,
      15_000);
  });
});
