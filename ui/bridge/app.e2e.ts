// The bridge in the real app: its own page is answered, a cross-origin frame
// inside it cannot reach the host, and after the window navigates away every
// call is refused. Driven through WebKitWebDriver with raw bridge messages.
import { createServer, type Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AppSession, insideNamespace, waitFor } from '../e2e/harness';

// Runs in the page: one raw call through the relay, or 'NO RELAY' / 'NO ANSWER'.
const CALL_SCRIPT = `
const [cmd, args, done] = arguments;
let ready = false;
const mark = () => { ready = true; };
document.addEventListener('hm-bridge-ready', mark);
document.dispatchEvent(new CustomEvent('hm-bridge-ping'));
document.removeEventListener('hm-bridge-ready', mark);
const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hm);
const id = 'e2e' + Math.random();
const timer = setTimeout(() => done({ ready, handler, result: 'NO ANSWER' }), 3000);
document.addEventListener('hm-bridge-reply', (e) => {
  const d = e.detail; const nl = d.indexOf('\\n');
  if (d.slice(0, nl) !== id) return;
  clearTimeout(timer);
  done({ ready, handler, result: JSON.parse(d.slice(nl + 1)) });
});
document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\\n' + JSON.stringify({ cmd, args }) }));
`;

interface CallOutcome {
  ready: boolean;
  handler: string;
  result: 'NO ANSWER' | { ok: boolean; value?: unknown; error?: string };
}

describe.runIf(insideNamespace())('bridge in the real app', () => {
  const app = new AppSession();
  let server: Server;
  let standIn: Server | undefined;
  let port = 0;
  let appUrl = '';

  const call = (cmd: string, args: Record<string, unknown> = {}) =>
    app.driver.executeAsyncScript(CALL_SCRIPT, cmd, args) as Promise<CallOutcome>;

  beforeAll(async () => {
    server = createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>device</title><p>device page</p>');
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
    const a = server.address();
    port = typeof a === 'object' && a ? a.port : 0;
    await app.start({ level: 'info' });
    appUrl = await waitFor('the app page', async () => {
      const u = await app.driver.getCurrentUrl();
      // the interface may already have moved to its start route (#/control)
      return /^http:\/\/localhost:\d+\/(#.*)?$/.test(u) ? `${new URL(u).origin}/` : undefined;
    });
    // Where the app does not serve its UI (a build without the UI server), a
    // stand-in page on the app's own port plays the application's page.
    const appPort = Number(new URL(appUrl).port);
    standIn = createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>app</title><body><p>stand-in</p></body>');
    });
    const bound = await new Promise<boolean>((r) => {
      standIn!.once('error', () => r(false));
      standIn!.listen(appPort, '127.0.0.1', () => r(true));
    });
    if (!bound) standIn = undefined;
    else await app.driver.get(appUrl);
  });
  afterAll(async () => {
    await app.stop();
    await new Promise((r) => server.close(r));
    if (standIn) await new Promise((r) => standIn!.close(r));
  });

  it('answers its own page and keeps the handler out of the page world', async () => {
    const out = await waitFor('an answer', async () => {
      const o = await call('hm:app|version');
      return o.result !== 'NO ANSWER' ? o : undefined;
    });
    expect(out.handler).toBe('undefined');
    expect(out.result).toEqual({ ok: true, value: '2024.1.1-b8081084390' });
    const logged = await call('plugin:log|log', { level: 3, message: 'bridge e2e', location: 'e2e@test' });
    expect(logged.result).toEqual({ ok: true, value: null });
    await waitFor('the log line', () => app.logText().includes('[e2e@test][INFO] bridge e2e'));
    const refused = await call('mdns_browse ');
    expect(refused.result).toEqual({ ok: false, error: 'command mdns_browse  not found' });
  });

  it('carries the real interface start-up through the client library', async (ctx) => {
    if (standIn) ctx.skip(); // this build serves no interface
    // The frame logs "App Started" with its own location and sizes the window.
    const line = await waitFor('App Started in the log', () =>
      app.logText().split('\n').find((l) => l.endsWith('][INFO] App Started')),
    );
    expect(line).toMatch(/\]\[[^\]]+@http:\/\/localhost:\d+\/[^\]]*:\d+:\d+\]\[INFO\] App Started$/);
    const rect = await waitFor('the window at 1280 x 800', async () => {
      const r = await app.driver.manage().window().getRect();
      return r.width === 1280 && r.height === 800 ? r : undefined;
    });
    expect([rect.width, rect.height]).toEqual([1280, 800]);
  });

  it('gives a cross-origin frame no way to the host', async () => {
    await app.driver.executeScript(
      `const f = document.createElement('iframe'); f.id = 'dev'; f.src = arguments[0]; document.body.appendChild(f);`,
      `http://127.0.0.1:${port}/`,
    );
    const frame = await waitFor('the frame', async () => app.driver.findElement({ id: 'dev' }));
    await app.driver.switchTo().frame(frame);
    await waitFor('the device page', async () => (await app.driver.executeScript('return document.title')) === 'device');
    const out = await call('hm:app|version');
    await app.driver.switchTo().defaultContent();
    expect(out).toEqual({ ready: false, handler: 'undefined', result: 'NO ANSWER' });
  });

  it('refuses every call after the window navigated to another origin', async () => {
    await app.driver.get(`http://localhost:${port}/`); // same host, other port: the relay is there
    const out = await call('hm:app|version');
    expect(out.ready).toBe(true);
    expect(out.result).toEqual({
      ok: false,
      error: `window \`main\` may not call the host: its page http://localhost:${port}/ is not the application's own page`,
    });
    await app.driver.get(`http://127.0.0.1:${port}/`);
    expect(await call('hm:app|version')).toEqual({ ready: false, handler: 'undefined', result: 'NO ANSWER' });
    await app.driver.get(appUrl); // and back home it works again
    const home = await waitFor('an answer at home', async () => {
      const o = await call('hm:app|version');
      return o.result !== 'NO ANSWER' ? o : undefined;
    });
    expect(home.result).toEqual({ ok: true, value: '2024.1.1-b8081084390' });
  });
});
