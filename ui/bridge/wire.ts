// The page's end of the bridge transport. The host's message handler lives in
// an isolated script world that this page cannot see; a relay script there
// listens for DOM events on this document. Every detail is a string:
//   call   'hm-bridge-call'  : "<id>\n" + message({cmd, args})
//   reply  'hm-bridge-reply' : "<id>\n" + message({ok: true, value} | {ok: false, error})
//   event  'hm-bridge-event' : message({event, windowLabel, payload})
//   probe  'hm-bridge-ping' -> 'hm-bridge-ready' (answered synchronously when the relay is there;
//          its detail is the address big byte blocks go to, or empty)
// A message is one line of JSON, then "\n" + a line for each byte block it
// carries; in the JSON a block is {"$bytes": <index>}, and keys of the data
// that begin with "$" get one more "$" on the wire. A block line is the
// bytes in Base64, or, for a block above BLOCK_INLINE_MAX when the relay names
// a block address, "@" + the token it is parked under there: the page POSTs
// such a block to the address first (the answer is the token) and fetches a
// block the host parked with GET <address><token>; each token works once.
// Uint8Array values are converted both ways, so big blocks never pass through
// JSON.stringify/parse, nor, when parked, through Base64.

export const CALL = 'hm-bridge-call';
export const REPLY = 'hm-bridge-reply';
export const EVENT = 'hm-bridge-event';
export const PING = 'hm-bridge-ping';
export const READY = 'hm-bridge-ready';

export const NO_BRIDGE = 'the host bridge is not available in this page';
/** Blocks larger than this travel beside the message when the relay offers it. */
export const BLOCK_INLINE_MAX = 64 * 1024;

// Bytes their owner never changes (a firmware image sent to many devices):
// parked once as a shared block, then named again by later calls. The host
// keeps such a block 60 s; a token is reused for half of that.
const SHARED_REUSE_MS = 30_000;
const sharedBlocks = new WeakMap<Uint8Array, { token: Promise<string>; at: number } | null>();

/**
 * Marks bytes that will not change again, so that calls carrying them park
 * them with the host once rather than once per call. Returns the same bytes.
 */
export function shareBytes(bytes: Uint8Array): Uint8Array {
  if (!sharedBlocks.has(bytes)) sharedBlocks.set(bytes, null);
  return bytes;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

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
  if (blocks.some((b) => b.startsWith('@'))) throw new Error('a parked byte block in a message without a block address');
  return decodeValue(JSON.parse(parts[0]), blocks);
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// The host's refusal text, or the status when there is none.
async function refusal(res: Response): Promise<string> {
  const text = await res.text().catch(() => '');
  return text || `status ${res.status}`;
}

export class Wire {
  private seq = 0;
  private readonly pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private readonly eventSinks: Array<(e: WireEvent) => void> = [];
  // Where big blocks go, as the relay named it on the last ping ('' = inline only).
  private blockBase = '';

  constructor(
    private readonly doc: Document = document,
    private readonly fetchFn: FetchFn | undefined = globalThis.fetch?.bind(globalThis),
  ) {
    doc.addEventListener(REPLY, (e) => this.onReply(e));
    doc.addEventListener(EVENT, (e) => this.onEvent(e));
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
    this.blockBase = base;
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
    const base = this.blockBase;
    const parked = (b: Uint8Array) => base !== '' && this.fetchFn !== undefined && b.length > BLOCK_INLINE_MAX;
    // Without big blocks the call leaves at once, as it always did.
    if (!blocks.some(parked)) return this.send(joinMessage(json, blocks.map(bytesToBase64)));
    // Big blocks are parked first, side by side; the rest go inline.
    return Promise.all(blocks.map((b) => (parked(b) ? this.parkOnce(base, b) : bytesToBase64(b)))).then(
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

  private parkOnce(base: string, bytes: Uint8Array): Promise<string> {
    if (!sharedBlocks.has(bytes)) return this.park(base, bytes, false);
    const held = sharedBlocks.get(bytes);
    if (held && Date.now() - held.at < SHARED_REUSE_MS) return held.token;
    const token = this.park(base, bytes, true);
    sharedBlocks.set(bytes, { token, at: Date.now() });
    token.catch(() => sharedBlocks.set(bytes, null));
    return token;
  }

  private async park(base: string, bytes: Uint8Array, shared: boolean): Promise<string> {
    let res: Response;
    try {
      res = await this.fetchFn!(shared ? base + 'shared' : base, { method: 'POST', body: bytes as BodyInit, cache: 'no-store' });
    } catch (e) {
      throw new Error(`the host did not take the bytes: ${errorText(e)}`);
    }
    if (!res.ok) throw new Error(`the host did not take the bytes: ${await refusal(res)}`);
    return '@' + (await res.text()).trim();
  }

  private async fetchBlock(base: string, token: string): Promise<Uint8Array> {
    if (!base || !this.fetchFn) throw new Error('a parked byte block, but no block address');
    let res: Response;
    try {
      res = await this.fetchFn(base + token, { cache: 'no-store' });
    } catch (e) {
      throw new Error(`cannot fetch the bytes: ${errorText(e)}`);
    }
    if (!res.ok) throw new Error(`cannot fetch the bytes: ${await refusal(res)}`);
    // A view over the fetched buffer: no copy.
    return new Uint8Array(await res.arrayBuffer());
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
    const base = this.blockBase;
    Promise.all(lines.map((b) => (b.startsWith('@') ? this.fetchBlock(base, b.slice(1)) : b))).then(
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
