// The page's end of the bridge transport. The host's message handler lives in
// an isolated script world that this page cannot see; a relay script there
// listens for DOM events on this document. Every detail is a string:
//   call   'hm-bridge-call'  : "<id>\n" + message({cmd, args})
//   reply  'hm-bridge-reply' : "<id>\n" + message({ok: true, value} | {ok: false, error})
//   event  'hm-bridge-event' : message({event, windowLabel, payload})
//   probe  'hm-bridge-ping' -> 'hm-bridge-ready' (answered synchronously when the relay is there;
//          its detail names the route for big byte blocks, or is empty)
// A message is one line of JSON, then "\n" + a line for each byte block it
// carries; in the JSON a block is {"$bytes": <index>}, and keys of the data
// that begin with "$" get one more "$" on the wire. A block line is the
// bytes in Base64, or, for a block above BLOCK_INLINE_MAX when the relay names
// a block route, "@" + the token the host parked it under. Big blocks move
// through the web-process extension, by native code, straight between the
// host and a Uint8Array of this page:
//   send   the page leaves the bytes at globalThis.__hmBlockOut[id] and fires
//          'hm-bridge-block-put' ("<id>\n" + "once"); the bytes are
//          taken at once, and 'hm-bridge-block' {id, token} | {id, error} follows
//   fetch  'hm-bridge-block-get' ("<id>\n<token>"), then 'hm-bridge-block'
//          {id, bytes} | {id, error}; each token works once.
// Uint8Array values are converted both ways, so big blocks never pass through
// JSON.stringify/parse, nor, when parked, through Base64.

export const CALL = 'hm-bridge-call';
export const REPLY = 'hm-bridge-reply';
export const EVENT = 'hm-bridge-event';
export const PING = 'hm-bridge-ping';
export const READY = 'hm-bridge-ready';
export const BLOCK_GET = 'hm-bridge-block-get';
export const BLOCK_PUT = 'hm-bridge-block-put';
export const BLOCK = 'hm-bridge-block';
/** Where the page leaves bytes for the extension to take (its own world only). */
export const BLOCK_OUTBOX = '__hmBlockOut';

export const NO_BRIDGE = 'the host bridge is not available in this page';
/** Blocks larger than this travel beside the message when the relay offers it. */
export const BLOCK_INLINE_MAX = 64 * 1024;

/** What the extension hands back for one block request. */
export interface BlockOutcome {
  id: string;
  bytes?: Uint8Array;
  token?: string;
  error?: string;
}

export interface WireEvent {
  event: string;
  windowLabel: string | null;
  payload: unknown;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + step) as unknown as number[]);
  }
  return btoa(bin);
}

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Object keys of the data that begin with "$" travel with one more "$" in
// front, so {"$bytes": n} is the only "$" key of the wire form's own: nothing
// a device sends (a TXT key, a header name) can pass for a byte block.
function wireKey(k: string): string {
  return k.startsWith('$') ? '$' + k : k;
}

function encodeValue(value: unknown, blocks: Uint8Array[]): unknown {
  if (value instanceof Uint8Array) {
    blocks.push(value);
    return { $bytes: blocks.length - 1 };
  }
  if (Array.isArray(value)) return value.map((v) => encodeValue(v, blocks));
  if (value && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const entries: Array<[string, unknown]> = [];
    for (const [k, v] of Object.entries(value)) if (v !== undefined) entries.push([wireKey(k), encodeValue(v, blocks)]);
    // fromEntries defines own properties, so a key "__proto__" stays data
    return Object.fromEntries(entries);
  }
  return value;
}

function decodeValue(value: unknown, blocks: Array<string | Uint8Array>): unknown {
  if (Array.isArray(value)) return value.map((v) => decodeValue(v, blocks));
  if (value && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    const keys = Object.keys(obj);
    if (keys.length === 1 && keys[0] === '$bytes') {
      const index = obj.$bytes;
      const block = typeof index === 'number' ? blocks[index] : undefined;
      if (block === undefined) throw new Error(`missing byte block ${JSON.stringify(index)}`);
      return typeof block === 'string' ? base64ToBytes(block) : block;
    }
    const entries: Array<[string, unknown]> = [];
    for (const k of keys) {
      if (k.startsWith('$') && !k.startsWith('$$')) throw new Error(`unescaped key ${JSON.stringify(k)}`);
      entries.push([k.startsWith('$') ? k.slice(1) : k, decodeValue(obj[k], blocks)]);
    }
    return Object.fromEntries(entries);
  }
  return value;
}

function joinMessage(json: string, lines: string[]): string {
  return lines.length ? json + '\n' + lines.join('\n') : json;
}

/** The message text for a value (Uint8Array at any depth becomes a Base64 block). */
export function toMessage(value: unknown): string {
  const blocks: Uint8Array[] = [];
  const json = JSON.stringify(encodeValue(value, blocks));
  return joinMessage(json, blocks.map(bytesToBase64));
}

/** The value of a message text, with its byte blocks as Uint8Array (inline blocks only). */
export function fromMessage(text: string): unknown {
  const parts = text.split('\n');
  const blocks = parts.slice(1);
  if (blocks.some((b) => b.startsWith('@'))) throw new Error('a parked byte block in a message without a block route');
  return decodeValue(JSON.parse(parts[0]), blocks);
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class Wire {
  private seq = 0;
  private readonly pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private readonly eventSinks: Array<(e: WireEvent) => void> = [];
  // The route for big blocks, as the relay named it on the last ping ('' = inline only).
  private blockRoute = '';
  private blockSeq = 0;
  private readonly blockWaiters = new Map<string, (o: BlockOutcome) => void>();

  constructor(private readonly doc: Document = document) {
    doc.addEventListener(REPLY, (e) => this.onReply(e));
    doc.addEventListener(EVENT, (e) => this.onEvent(e));
    doc.addEventListener(BLOCK, (e) => this.onBlock(e));
  }

  /** True when the relay answers in this page (only the application's own top-level page). */
  relayPresent(): boolean {
    let ready = false;
    let base = '';
    const mark = (e: Event) => {
      ready = true;
      const d = (e as CustomEvent).detail;
      base = typeof d === 'string' ? d : '';
    };
    this.doc.addEventListener(READY, mark);
    try {
      this.doc.dispatchEvent(new CustomEvent(PING));
    } finally {
      this.doc.removeEventListener(READY, mark);
    }
    this.blockRoute = base;
    return ready;
  }

  /** One call, one answer; no time limit. Rejects with the host's error text. */
  call(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!this.relayPresent()) return Promise.reject(NO_BRIDGE);
    const blocks: Uint8Array[] = [];
    let json: string;
    try {
      json = JSON.stringify(encodeValue({ cmd, args }, blocks));
    } catch (e) {
      return Promise.reject(`cannot send ${cmd}: ${errorText(e)}`);
    }
    const route = this.blockRoute;
    const parked = (b: Uint8Array) => route !== '' && b.length > BLOCK_INLINE_MAX;
    // Without big blocks the call leaves at once, as it always did.
    if (!blocks.some(parked)) return this.send(joinMessage(json, blocks.map(bytesToBase64)));
    // Big blocks are parked first, side by side; the rest go inline.
    return Promise.all(blocks.map((b) => (parked(b) ? this.park(b) : bytesToBase64(b)))).then(
      (lines) => this.send(joinMessage(json, lines)),
      (e) => Promise.reject(`cannot send ${cmd}: ${errorText(e)}`),
    );
  }

  private send(text: string): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = String(++this.seq);
      this.pending.set(id, { resolve, reject });
      this.doc.dispatchEvent(new CustomEvent(CALL, { detail: `${id}\n${text}` }));
    });
  }

  onEvents(sink: (e: WireEvent) => void): void {
    this.eventSinks.push(sink);
  }

  // One request to the extension; its outcome arrives as a BLOCK event.
  private blockRequest(type: string, arg: string, bytes?: Uint8Array): Promise<BlockOutcome> {
    const id = `b${++this.blockSeq}`;
    return new Promise((resolve) => {
      this.blockWaiters.set(id, resolve);
      const g = globalThis as unknown as Record<string, Record<string, Uint8Array> | undefined>;
      const outbox = bytes ? (g[BLOCK_OUTBOX] ??= Object.create(null) as Record<string, Uint8Array>) : undefined;
      if (outbox) outbox[id] = bytes!;
      this.doc.dispatchEvent(new CustomEvent(type, { detail: `${id}\n${arg}` }));
      // The extension takes the bytes while the event is dispatched.
      if (outbox && id in outbox) {
        delete outbox[id];
        this.blockWaiters.delete(id);
        resolve({ id, error: 'the block route did not answer' });
      }
    });
  }

  private async park(bytes: Uint8Array): Promise<string> {
    const o = await this.blockRequest(BLOCK_PUT, 'once', bytes);
    if (o.token === undefined) throw new Error(`the host did not take the bytes: ${o.error ?? 'no token'}`);
    return '@' + o.token;
  }

  private async fetchBlock(route: string, token: string): Promise<Uint8Array> {
    if (!route) throw new Error('a parked byte block, but no block route');
    const o = await this.blockRequest(BLOCK_GET, token);
    if (!(o.bytes instanceof Uint8Array)) throw new Error(`cannot fetch the bytes: ${o.error ?? 'none arrived'}`);
    return o.bytes;
  }

  private onBlock(e: Event): void {
    const d = (e as CustomEvent).detail as BlockOutcome | null;
    if (!d || typeof d !== 'object' || typeof d.id !== 'string') return;
    const waiter = this.blockWaiters.get(d.id);
    if (!waiter) return;
    this.blockWaiters.delete(d.id);
    waiter(d);
  }

  private onReply(e: Event): void {
    const detail = (e as CustomEvent).detail;
    if (typeof detail !== 'string') return;
    const nl = detail.indexOf('\n');
    const id = detail.slice(0, nl);
    const waiter = this.pending.get(id);
    if (nl < 0 || !waiter) return;
    this.pending.delete(id);
    const settle = (parts: string[], blocks: Array<string | Uint8Array>) => {
      let reply: { ok: boolean; value?: unknown; error?: string };
      try {
        reply = decodeValue(JSON.parse(parts[0]), blocks) as typeof reply;
      } catch (err) {
        waiter.reject(`malformed answer from the host: ${errorText(err)}`);
        return;
      }
      if (reply.ok) waiter.resolve(reply.value ?? null);
      else waiter.reject(String(reply.error));
    };
    const parts = detail.slice(nl + 1).split('\n');
    const lines = parts.slice(1);
    if (!lines.some((b) => b.startsWith('@'))) {
      settle(parts, lines);
      return;
    }
    const route = this.blockRoute;
    Promise.all(lines.map((b) => (b.startsWith('@') ? this.fetchBlock(route, b.slice(1)) : b))).then(
      (blocks) => settle(parts, blocks),
      (err) => waiter.reject(errorText(err)),
    );
  }

  private onEvent(e: Event): void {
    const detail = (e as CustomEvent).detail;
    if (typeof detail !== 'string') return;
    let ev: WireEvent;
    try {
      ev = fromMessage(detail) as WireEvent;
    } catch (err) {
      console.error(`malformed event from the host: ${errorText(err)}`);
      return;
    }
    for (const sink of this.eventSinks) sink(ev);
  }
}
