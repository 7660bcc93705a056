// The bridge in the real app: its own page is answered, a cross-origin frame
// inside it cannot reach the host, and after the window navigates away every
// call is refused. Driven through WebKitWebDriver with raw bridge messages.
// Big byte blocks go beside the messages through the web-process extension:
// 16 MiB both ways, byte for byte, and nothing for the frame.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AppSession, insideNamespace, waitFor } from './harness';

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

// Page-side: one raw call through the relay, answered with the reply's text.
const RAW_CALL = `
function raw(text) {
  return new Promise((res) => {
    const id = 'e2er' + Math.random();
    const on = (e) => {
      const d = e.detail; const nl = d.indexOf('\\n');
      if (d.slice(0, nl) !== id) return;
      document.removeEventListener('hm-bridge-reply', on);
      res(d.slice(nl + 1));
    };
    document.addEventListener('hm-bridge-reply', on);
    document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\\n' + text }));
  });
}
`;

// Runs in the page: listens to an event, emits a burst of it without waiting,
// and collects what comes back (the host may carry a burst in one call).
const BURST_SCRIPT = `
const [count, done] = arguments;
${RAW_CALL}
const got = [];
document.addEventListener('hm-bridge-event', (e) => {
  const m = JSON.parse(e.detail);
  if (m.event === 'e2e-burst') got.push(m.payload);
});
(async () => {
  await raw(JSON.stringify({ cmd: 'hm:event|listen', args: { event: 'e2e-burst' } }));
  const sent = [];
  for (let i = 0; i < count; i++) {
    sent.push(raw(JSON.stringify({ cmd: 'hm:event|emit', args: { event: 'e2e-burst', payload: { i, text: 'é😀:' + i + '\\n' } } })));
  }
  await Promise.all(sent);
  const end = Date.now() + 10000;
  while (got.length < count && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  done(got);
})();
`;

// Runs in the page: reads a file through the host (the reply refers to a parked
// block, fetched here), checks it, parks it again and has the host POST it.
const BLOCK_REQ = `
// One request on the big-block route: {bytes} | {token} | {error}, or 'none'.
function blockReq(type, arg, bytes) {
  return new Promise((res) => {
    const id = 'k' + Math.random();
    if (bytes) (window.__hmBlockOut ??= {})[id] = bytes;
    const on = (e) => {
      if (!e.detail || e.detail.id !== id) return;
      document.removeEventListener('hm-bridge-block', on);
      res(e.detail);
    };
    document.addEventListener('hm-bridge-block', on);
    document.dispatchEvent(new CustomEvent('hm-bridge-block-' + type, { detail: id + '\\n' + arg }));
    setTimeout(() => res('none'), 5000);
  });
}
`;

const BLOCKS_SCRIPT = `
const [path, url, done] = arguments;
${BLOCK_REQ}
${RAW_CALL}
(async () => {
  const out = {};
  const wrongIn = (bytes) => { let wrong = 0; for (let i = 0; i < bytes.length; i++) if (bytes[i] !== ((i * 31) & 255)) wrong++; return wrong; };
  const reply = (await raw(JSON.stringify({ cmd: 'hm:fs|read_file', args: { path } }))).split('\\n');
  out.reply = reply[0];
  const token = reply[1] && reply[1].startsWith('@') ? reply[1].slice(1) : '';
  const bytes = (await blockReq('get', token)).bytes;
  out.read = [bytes.length, wrongIn(bytes)];
  out.again = (await blockReq('get', token)).error;
  const client = JSON.parse((await raw(JSON.stringify({ cmd: 'hm:http|create_client', args: {} })))).value;
  const post = async (b) => {
    const parked = (await blockReq('put', 'once', b)).token;
    const call = { cmd: 'hm:http|request', args: { clientId: client, method: 'POST', url, body: { $bytes: 0 }, responseType: 'text' } };
    const posted = JSON.parse(await raw(JSON.stringify(call) + '\\n@' + parked));
    return posted.ok ? [posted.value.status, posted.value.data] : posted.error;
  };
  out.post = await post(bytes);
  // A second after a big block each side has a buffer ready for the next one
  // of the same size: the next read and post must be whole, and the first
  // array must stay the page's own.
  await new Promise((r) => setTimeout(r, 1500));
  bytes[0] ^= 1;
  const next = (await raw(JSON.stringify({ cmd: 'hm:fs|read_file', args: { path } }))).split('\\n')[1].slice(1);
  const second = (await blockReq('get', next)).bytes;
  bytes[0] ^= 1;
  out.second = [second.length, wrongIn(second), wrongIn(bytes), second.buffer === bytes.buffer];
  out.post2 = await post(second);
  done(out);
})().catch((e) => done({ error: String(e) }));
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

  const SIZE = 16 * 1024 * 1024;
  const expected = new Uint8Array(SIZE).map((_, i) => (i * 31) & 255);
  const dir = mkdtempSync(join(tmpdir(), 'hm-e2e-blocks-'));
  const bigFile = join(dir, 'big.bin');

  beforeAll(async () => {
    writeFileSync(bigFile, expected);
    server = createServer((req, res) => {
      if (req.method === 'POST') {
        // The firmware sink: answers how many bytes arrived and whether they were exact.
        const parts: Buffer[] = [];
        req.on('data', (c: Buffer) => parts.push(c));
        req.on('end', () => {
          const body = Buffer.concat(parts);
          res.end(`${body.length} ${Buffer.compare(body, expected) === 0 ? 'exact' : 'differs'}`);
        });
        return;
      }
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
    rmSync(dir, { recursive: true, force: true });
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
    // The frame logs "App Started" with its calling function as target (no
    // script address) and sizes the window.
    const line = await waitFor('App Started in the log', () =>
      app.logText().split('\n').find((l) => l.endsWith('][INFO] App Started')),
    );
    expect(line).toMatch(/\]\[[^\]@/:]+\]\[INFO\] App Started$/);
    const rect = await waitFor('the window at 1280 x 800', async () => {
      const r = await app.driver.manage().window().getRect();
      return r.width === 1280 && r.height === 800 ? r : undefined;
    });
    expect([rect.width, rect.height]).toEqual([1280, 800]);
  });

  it('moves 16 MiB byte for byte beside the messages, both ways, each token once', async () => {
    const out = (await app.driver.executeAsyncScript(BLOCKS_SCRIPT, bigFile, `http://127.0.0.1:${port}/sink`)) as Record<
      string,
      unknown
    >;
    expect(out.reply).toBe('{"ok":true,"value":{"$bytes":0}}');
    expect(out.read).toEqual([SIZE, 0]);
    expect(out.again).toBe('the byte block is unknown, already used or expired (each may be fetched once, within 60 s)');
    expect(out.post).toEqual([200, `${SIZE} exact`]);
    expect(out.second).toEqual([SIZE, 0, 0, false]);
    expect(out.post2).toEqual([200, `${SIZE} exact`]);
  });

  it('delivers a burst of events whole, each once', async () => {
    // Calls run side by side on the host, so emits sent together may land in any order.
    const got = (await app.driver.executeAsyncScript(BURST_SCRIPT, 300)) as { i: number; text: string }[];
    got.sort((a, b) => a.i - b.i);
    expect(got).toEqual(Array.from({ length: 300 }, (_, i) => ({ i, text: `é😀:${i}\n` })));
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
    // Nor to byte blocks: the frame has no route, in its own document or the top one.
    const park = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       ${BLOCK_REQ}
       let viaTop = 'reached';
       try { parent.document.dispatchEvent(new CustomEvent('hm-bridge-block-put', { detail: 'x\\nonce' })); } catch (e) { viaTop = 'blocked'; }
       blockReq('put', 'once', new Uint8Array(100000)).then((own) => done({ own, viaTop, seen: typeof window.__hmBlocks }));`,
    );
    await app.driver.switchTo().defaultContent();
    expect(out).toEqual({ ready: false, handler: 'undefined', result: 'NO ANSWER' });
    expect(park).toEqual({ own: 'none', viaTop: 'blocked', seen: 'undefined' });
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
