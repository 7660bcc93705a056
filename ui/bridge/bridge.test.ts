import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createBridgeHost } from './client';
import { setHost, LogLevel, type BridgeEvent, type Host } from './index';
import { locationFromStack, UNKNOWN_LOCATION } from './location';
import * as log from './log';
import { BLOCK, BLOCK_GET, BLOCK_INLINE_MAX, BLOCK_OUTBOX, BLOCK_PUT, CALL, EVENT, NO_BRIDGE, PING, READY, REPLY, bytesToBase64, fromMessage, toMessage } from './wire';

type Handler = (args: Record<string, unknown>) => unknown;
// A handler's answer that leaves the call unanswered.
const PENDING = Symbol('pending');

// Stands in for the relay and the host: answers calls from a table.
class FakeRelay {
  calls: Array<{ cmd: string; args: Record<string, unknown>; raw: string }> = [];
  handlers: Record<string, Handler> = {};
  private nextId = 100;
  private readonly onCall = (e: Event) => {
    const d = (e as CustomEvent).detail as string;
    const nl = d.indexOf('\n');
    const id = d.slice(0, nl);
    const msg = fromMessage(d.slice(nl + 1)) as { cmd: string; args: Record<string, unknown> };
    this.calls.push({ ...msg, raw: d.slice(nl + 1) });
    let reply: string;
    try {
      const h = this.handlers[msg.cmd];
      if (msg.cmd === 'hm:event|listen') reply = JSON.stringify({ ok: true, value: this.nextId++ });
      else if (!h) reply = JSON.stringify({ ok: false, error: `command ${msg.cmd} not found` });
      else {
        const value = h(msg.args);
        if (value === PENDING) return;
        reply = toMessage({ ok: true, value: value ?? null });
      }
    } catch (err) {
      reply = JSON.stringify({ ok: false, error: String(err) });
    }
    queueMicrotask(() => document.dispatchEvent(new CustomEvent(REPLY, { detail: `${id}\n${reply}` })));
  };
  private readonly onPing = () => document.dispatchEvent(new CustomEvent(READY, { detail: '' }));

  install(): void {
    document.addEventListener(CALL, this.onCall);
    document.addEventListener(PING, this.onPing);
  }
  remove(): void {
    document.removeEventListener(CALL, this.onCall);
    document.removeEventListener(PING, this.onPing);
  }
  push(event: string, windowLabel: string | null, payload: unknown): void {
    document.dispatchEvent(new CustomEvent(EVENT, { detail: toMessage({ event, windowLabel, payload }) }));
  }
}

let relay: FakeRelay;
let h: Host;

beforeEach(() => {
  relay = new FakeRelay();
  relay.install();
  h = createBridgeHost(document);
});
afterEach(() => relay.remove());

describe('calls', () => {
  it('answers with the value and rejects with the host error text', async () => {
    relay.handlers['hm:app|version'] = () => '2024.1.1-b8081084390';
    await expect(h.appVersion()).resolves.toBe('2024.1.1-b8081084390');
    await expect(h.invoke('mdns_browse ')).rejects.toBe('command mdns_browse  not found');
  });

  it('rejects at once when the page has no bridge (a frame, a foreign page)', async () => {
    relay.remove();
    await expect(h.invoke('anything')).rejects.toBe(NO_BRIDGE);
  });

  it('sends bytes as Base64, not as arrays of numbers, and hands bytes back as Uint8Array', async () => {
    const image = new Uint8Array(1 << 20).map((_, i) => (i * 7) & 255);
    relay.handlers['hm:http|create_client'] = () => 42;
    relay.handlers['hm:http|request'] = (a) => {
      const body = a.body as Uint8Array;
      return { url: a.url, status: body.length === image.length ? 500 : 200, headers: {}, rawHeaders: {}, data: 'x' };
    };
    relay.handlers['hm:fs|read_file'] = () => image;
    const bytes = await h.readFile('/r/firmware/a.bin');
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect(bytes.length).toBe(image.length);
    expect(bytes.every((b, i) => b === image[i])).toBe(true);
    const client = await h.createHttpClient();
    expect(client.id).toBe(42);
    const res = await client.request({ method: 'POST', url: 'http://10.0.0.2:80/api/firmware', body: bytes });
    expect(res.status).toBe(500);
    expect(res.ok).toBe(false);
    const sent = relay.calls.find((c) => c.cmd === 'hm:http|request')!;
    expect(sent.raw.length).toBeLessThan(image.length * 1.4);
    expect(sent.raw.indexOf('\n')).toBeLessThan(200); // the bytes are a block after the JSON line
    expect(sent.args).toMatchObject({ clientId: 42, method: 'POST', responseType: 'text' });
  });

  it('names an upload body by its file: the page sends the path, never the bytes', async () => {
    relay.handlers['hm:fs|size'] = (a) => {
      if (a.path !== '/r/a.bin') throw `path: ${String(a.path)}: No such file or directory`;
      return 16 << 20;
    };
    relay.handlers['hm:http|create_client'] = () => 7;
    relay.handlers['hm:http|request'] = (a) => ({ url: a.url, status: 200, headers: {}, rawHeaders: {}, data: 'ok' });
    expect(await h.fileSize('/r/a.bin')).toBe(16 << 20);
    await expect(h.fileSize('/r/b.bin')).rejects.toBe('path: /r/b.bin: No such file or directory');
    const client = await h.createHttpClient();
    await client.request({ method: 'POST', url: 'http://10.0.0.2/fw', bodyFile: '/r/a.bin' });
    const sent = relay.calls.find((c) => c.cmd === 'hm:http|request')!;
    expect(sent.args).toMatchObject({ bodyFile: '/r/a.bin', body: null });
    expect(sent.raw).not.toContain('\n');
  });

  it('passes the arguments of the path, folder and window services', async () => {
    relay.handlers['hm:path|join'] = (a) => (a.paths as string[]).join('/');
    relay.handlers['hm:fs|read_dir'] = () => [{ path: '/r/a.bin', name: 'a.bin' }];
    relay.handlers['hm:window|set_size'] = () => null;
    relay.handlers['hm:window|set_min_size'] = () => null;
    expect(await h.pathJoin('resources', 'firmware')).toBe('resources/firmware');
    expect(await h.readDir('resources/firmware', { baseDir: 'Resource', recursive: true })).toEqual([
      { path: '/r/a.bin', name: 'a.bin' },
    ]);
    await h.mainWindow.setSize(1280, 800);
    await h.mainWindow.setMinSize(1280, 800);
    expect(relay.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['hm:path|join', { paths: ['resources', 'firmware'] }],
      ['hm:fs|read_dir', { path: 'resources/firmware', baseDir: 'Resource', recursive: true }],
      ['hm:window|set_size', { label: 'main', width: 1280, height: 800 }],
      ['hm:window|set_min_size', { label: 'main', width: 1280, height: 800 }],
    ]);
  });
});

// Stands in for the relay, the web-process extension and the host together:
// parks big reply blocks under tokens and takes the blocks the page sends.
class BlockRelay {
  static readonly ROUTE = 'hm-blocks';
  calls: Array<{ cmd: string; args: Record<string, unknown>; raw: string }> = [];
  handlers: Record<string, Handler> = {};
  toPage = new Map<string, Uint8Array>();
  toHost = new Map<string, Uint8Array>();
  refuse: string | null = null;
  takesBytes = true;
  requests: string[] = [];
  private n = 0;

  private answer(detail: Record<string, unknown>): void {
    queueMicrotask(() => document.dispatchEvent(new CustomEvent(BLOCK, { detail })));
  }
  private readonly onPut = (e: Event) => {
    const [id, how] = ((e as CustomEvent).detail as string).split('\n');
    this.requests.push(`put ${how}`);
    if (!this.takesBytes) return;
    // Taken while the event is dispatched, as the extension does.
    const outbox = (globalThis as unknown as Record<string, Record<string, Uint8Array>>)[BLOCK_OUTBOX];
    const bytes = outbox[id];
    delete outbox[id];
    if (this.refuse) return this.answer({ id, error: this.refuse });
    const token = `t${++this.n}`;
    this.toHost.set(token, bytes.slice());
    this.answer({ id, token });
  };
  private readonly onGet = (e: Event) => {
    const [id, token] = ((e as CustomEvent).detail as string).split('\n');
    this.requests.push(`get ${token}`);
    const bytes = this.toPage.get(token);
    this.toPage.delete(token);
    if (this.refuse || !bytes) return this.answer({ id, error: this.refuse ?? 'the byte block is unknown, already used or expired' });
    this.answer({ id, bytes: bytes.slice() }); // a new array in the page, as the extension makes
  };

  private readonly onCall = (e: Event) => {
    const d = (e as CustomEvent).detail as string;
    const nl = d.indexOf('\n');
    const id = d.slice(0, nl);
    const lines = d.slice(nl + 1).split('\n');
    // Parked blocks are taken out and handed over inline (the relay's test stays small).
    const inline = lines.slice(1).map((l) => {
      if (!l.startsWith('@')) return l;
      const b = this.toHost.get(l.slice(1))!;
      this.toHost.delete(l.slice(1));
      return bytesToBase64(b);
    });
    const msg = fromMessage([lines[0], ...inline].join('\n')) as { cmd: string; args: Record<string, unknown> };
    this.calls.push({ ...msg, raw: d.slice(nl + 1) });
    const value = this.handlers[msg.cmd](msg.args);
    let reply = toMessage({ ok: true, value });
    if (value instanceof Uint8Array && value.length > BLOCK_INLINE_MAX) {
      const token = `p${++this.n}`;
      this.toPage.set(token, value);
      reply = `{"ok":true,"value":{"$bytes":0}}\n@${token}`;
    }
    queueMicrotask(() => document.dispatchEvent(new CustomEvent(REPLY, { detail: `${id}\n${reply}` })));
  };
  private readonly onPing = () => document.dispatchEvent(new CustomEvent(READY, { detail: BlockRelay.ROUTE }));

  install(): void {
    document.addEventListener(CALL, this.onCall);
    document.addEventListener(PING, this.onPing);
    document.addEventListener(BLOCK_PUT, this.onPut);
    document.addEventListener(BLOCK_GET, this.onGet);
  }
  remove(): void {
    document.removeEventListener(CALL, this.onCall);
    document.removeEventListener(PING, this.onPing);
    document.removeEventListener(BLOCK_PUT, this.onPut);
    document.removeEventListener(BLOCK_GET, this.onGet);
  }
}

const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);

describe('big byte blocks beside the messages', () => {
  let blocks: BlockRelay;
  let bh: Host;
  const image = new Uint8Array(BLOCK_INLINE_MAX * 4 + 3).map((_, i) => (i * 31) & 255);
  beforeEach(() => {
    relay.remove();
    blocks = new BlockRelay();
    blocks.install();
    bh = createBridgeHost(document);
    blocks.handlers['hm:fs|read_file'] = () => image;
    blocks.handlers['hm:http|create_client'] = () => 7;
    blocks.handlers['hm:http|request'] = (a) => ({ url: a.url, status: 200, headers: {}, rawHeaders: {}, data: String((a.body as Uint8Array).length) });
  });
  afterEach(() => blocks.remove());

  it('fetches a parked reply block once and parks a big body before the call, small ones stay inline', async () => {
    const read = await bh.readFile('/r/a.bin');
    expect(read).toBeInstanceOf(Uint8Array);
    expect(same(read, image)).toBe(true);
    expect(blocks.requests).toEqual(['get p1']);
    expect(blocks.toPage.size).toBe(0);

    const client = await bh.createHttpClient();
    const big = await client.request({ method: 'POST', url: 'http://10.0.0.2/fw', body: read });
    expect(big.data).toBe(String(image.length));
    const sent = blocks.calls.find((c) => c.cmd === 'hm:http|request')!;
    expect(sent.raw).toMatch(/^\{[^\n]*"body":\{"\$bytes":0\}[^\n]*\}\n@t\d+$/); // a reference, no Base64
    expect(same(sent.args.body as Uint8Array, image)).toBe(true);

    const small = await client.request({ method: 'POST', url: 'http://10.0.0.2/fw', body: read.subarray(0, BLOCK_INLINE_MAX) });
    expect(small.data).toBe(String(BLOCK_INLINE_MAX));
    expect(blocks.calls.at(-1)!.raw).not.toContain('@');
    expect(blocks.requests.filter((f) => f.startsWith('put'))).toHaveLength(1);
  });

  it('explains a refused or missing block to the caller', async () => {
    blocks.refuse = 'the byte block is unknown, already used or expired';
    await expect(bh.readFile('/r/a.bin')).rejects.toBe('cannot fetch the bytes: the byte block is unknown, already used or expired');
    blocks.refuse = "only the application's own page may exchange byte blocks with the host";
    const client = await bh.createHttpClient();
    await expect(client.request({ method: 'POST', url: 'http://10.0.0.2/fw', body: image })).rejects.toBe(
      "cannot send hm:http|request: the host did not take the bytes: only the application's own page may exchange byte blocks with the host",
    );
    // A route that takes nothing (the extension gone) fails the call, not hangs it.
    blocks.refuse = null;
    blocks.takesBytes = false;
    await expect(client.request({ method: 'POST', url: 'http://10.0.0.2/fw', body: image })).rejects.toBe(
      'cannot send hm:http|request: the host did not take the bytes: the block route did not answer',
    );
  });
});

describe('messages', () => {
  it('round-trip nested bytes as blocks after one JSON line', () => {
    const v = { a: new Uint8Array([1, 2, 3]), list: [new Uint8Array(0), 'x\ny'], n: null };
    const text = toMessage(v);
    expect(text.split('\n')).toHaveLength(3);
    expect(fromMessage(text)).toEqual(v);
    expect(bytesToBase64(new Uint8Array([0, 1, 255]))).toBe('AAH/');
    expect(() => fromMessage('{"a":{"$bytes":4}}')).toThrow();
  });

  // Every spelling of a byte marker where a device puts data: a TXT key, a
  // header name, a value. Each stays that data, beside real bytes, both ways.
  it('never take data for a byte block', () => {
    const markers = ['$bytes', '$b64', '$raw', '$$bytes', '$$$b64', '$', '$$', '$0', '__proto__', 'bytes', '$bytes '];
    for (const m of markers) {
      const properties = Object.fromEntries([[m, 'hello!']]);
      const v = {
        properties,
        headers: Object.fromEntries([[m, '0']]),
        rawHeaders: Object.fromEntries([[m, [m]]]),
        asValue: { k: m },
        nested: Object.fromEntries([[m, Object.fromEntries([[m, { $bytes: 0 }]])]]),
        image: new Uint8Array([1, 2]),
      };
      const text = toMessage(v);
      const back = fromMessage(text) as typeof v;
      expect(back, m).toEqual(v);
      expect(Object.getPrototypeOf(back.properties), m).toBe(Object.prototype);
      expect(Object.keys(back.properties), m).toEqual([m]);
    }
    // As the host writes a device's announcement whose only TXT key is "$b64" / "$raw".
    expect(fromMessage('{"properties":{"$$b64":"hello!"}}')).toEqual({ properties: { $b64: 'hello!' } });
    expect(fromMessage('{"properties":{"$$raw":"AAH/"}}')).toEqual({ properties: { $raw: 'AAH/' } });
    expect(() => fromMessage('{"properties":{"$b64":"hello!"}}')).toThrow(/unescaped/);
  });
});

describe('http requests', () => {
  it('pass the size limit, report upload progress, and reject a cancelled request with "Cancelled"', async () => {
    relay.handlers['hm:http|create_client'] = () => 7;
    let cancelled: unknown = null;
    relay.handlers['hm:http|cancel'] = (a) => {
      cancelled = a.requestId;
      return null;
    };
    const client = await h.createHttpClient();
    relay.handlers['hm:http|request'] = (a) => {
      queueMicrotask(() => {
        relay.push('http://upload-progress', 'main', { requestId: a.requestId, sent: 1, total: 3 });
        relay.push('http://upload-progress', 'main', { requestId: 1, sent: 2, total: 3 }); // another request's
      });
      return { url: a.url, status: 302, headers: { location: 'http://x/' }, rawHeaders: {}, data: '' };
    };
    const progress: Array<[number, number]> = [];
    const res = await client.request({
      method: 'POST',
      url: 'http://10.0.0.2/api/firmware',
      body: new Uint8Array(3),
      maxResponseBytes: 4096,
      onUploadProgress: (s, t) => progress.push([s, t]),
    });
    expect(res).toMatchObject({ status: 302, ok: false, headers: { location: 'http://x/' } });
    expect(relay.calls.at(-1)?.args).toMatchObject({ maxResponseBytes: 4096, uploadProgress: true });
    expect(progress).toEqual([[1, 3]]);

    relay.handlers['hm:http|request'] = () => PENDING;
    const abort = new AbortController();
    const running = client.request({ method: 'POST', url: 'http://10.0.0.2/', signal: abort.signal });
    await new Promise((r) => setTimeout(r, 0));
    const id = relay.calls.at(-1)?.args.requestId;
    abort.abort();
    await expect(running).rejects.toBe('Cancelled');
    expect(cancelled).toBe(id);
    await expect(client.request({ method: 'GET', url: 'http://10.0.0.2/', signal: abort.signal })).rejects.toBe('Cancelled');
  });
});

describe('events', () => {
  it('calls handlers newest first, with their ids, filtered by window label', async () => {
    const seen: string[] = [];
    const rec = (name: string) => (e: BridgeEvent<unknown>) => seen.push(`${name}:${e.id}:${String(e.windowLabel)}`);
    await h.listen('MDNS_SCAN_ADD', rec('all')); // id 100
    await h.mainWindow.listen('MDNS_SCAN_ADD', rec('main')); // id 101
    await h.mainWindow.listen('MDNS_SCAN_ADD', rec('main2')); // id 102
    expect(relay.calls.map((c) => c.args.windowLabel)).toEqual([null, 'main', 'main']);

    relay.push('MDNS_SCAN_ADD', 'main', { name: 'amp' });
    expect(seen).toEqual(['main2:102:main', 'main:101:main', 'all:100:main']);
    seen.length = 0;
    relay.push('MDNS_SCAN_ADD', 'other', 1);
    expect(seen).toEqual(['all:100:other']);
    seen.length = 0;
    relay.push('MDNS_SCAN_ADD', null, 1);
    expect(seen).toEqual(['main2:102:null', 'main:101:null', 'all:100:null']);
  });

  it('keeps going when a handler throws, decodes bytes, and unlistens', async () => {
    const got: unknown[] = [];
    relay.handlers['hm:event|unlisten'] = () => null;
    await h.listen('E', (e) => got.push(e.payload));
    const un = await h.listen('E', () => {
      throw new Error('boom');
    });
    relay.push('E', null, { $b64: 'AAH/', bytes: new Uint8Array([0, 1, 255]) });
    expect(got).toEqual([{ $b64: 'AAH/', bytes: new Uint8Array([0, 1, 255]) }]);
    await un();
    expect(relay.calls.at(-1)).toMatchObject({ cmd: 'hm:event|unlisten', args: { event: 'E', eventId: 101 } });
  });
});

describe('logging', () => {
  it('takes the calling function from the call stack, without script positions', () => {
    const cases: Array<[string | undefined, number, string]> = [
      // WebKit
      ['record@http://localhost:1/a.js:1:2\ninfo@http://localhost:1/a.js:3:4\ninitialize@http://localhost:1/s.js:10:20', 2,
        'initialize'],
      ['record@x:1:1\ninfo@x:1:1\n@http://localhost:1/s.js:5:6\nforEach@[native code]\nsetup@http://localhost:1/s.js:7:8', 2,
        'setup'],
      ['record@x:1:1\ninfo@x:1:1\nhttp://localhost:1/s.js:5:6', 2, UNKNOWN_LOCATION],
      // V8
      ['Error\n    at record (file:///a.ts:1:2)\n    at info (file:///a.ts:3:4)\n    at Store.initialize (file:///s.ts:9:9)', 2,
        'Store.initialize'],
      ['Error', 0, UNKNOWN_LOCATION],
      [undefined, 0, UNKNOWN_LOCATION],
    ];
    for (const [stack, skip, want] of cases) expect(locationFromStack(stack, skip)).toBe(want);
  });

  it('sends records with the caller as location', async () => {
    relay.handlers['plugin:log|log'] = () => null;
    setHost(h);
    function initialize() {
      log.info('App Started');
    }
    initialize();
    await new Promise((r) => setTimeout(r, 0));
    const call = relay.calls.find((c) => c.cmd === 'plugin:log|log')!;
    expect(call.args).toMatchObject({ level: LogLevel.Info, message: 'App Started' });
    expect(call.args.location).toBe('initialize');
  });

  it('never throws nor leaves a rejection behind', async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (r: unknown) => unhandled.push(r);
    process.on('unhandledRejection', onUnhandled);
    try {
      setHost(h); // the relay has no log handler: every call is rejected
      log.error('x');
      relay.remove();
      log.warn('no bridge');
      setHost({
        log: () => {
          throw new Error('sync failure');
        },
      } as unknown as Host);
      expect(() => log.debug('y')).not.toThrow();
      setHost({ log: () => undefined } as unknown as Host);
      expect(() => log.trace('z')).not.toThrow();
      await new Promise((r) => setTimeout(r, 20));
      expect(unhandled).toEqual([]);
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
  });
});
