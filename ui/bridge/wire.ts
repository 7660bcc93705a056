// The page's end of the bridge transport. The host's message handler lives in
// an isolated script world that this page cannot see; a relay script there
// listens for DOM events on this document. Every detail is a string:
//   call   'hm-bridge-call'  : "<id>\n" + message({cmd, args})
//   reply  'hm-bridge-reply' : "<id>\n" + message({ok: true, value} | {ok: false, error})
//   event  'hm-bridge-event' : message({event, windowLabel, payload})
//   probe  'hm-bridge-ping' -> 'hm-bridge-ready' (answered synchronously when the relay is there)
// A message is one line of JSON, then "\n" + Base64 for each byte block it
// carries; in the JSON a block is {"$bytes": <index>}. Uint8Array values are
// converted both ways, so big blocks never pass through JSON.stringify/parse.

export const CALL = 'hm-bridge-call';
export const REPLY = 'hm-bridge-reply';
export const EVENT = 'hm-bridge-event';
export const PING = 'hm-bridge-ping';
export const READY = 'hm-bridge-ready';

export const NO_BRIDGE = 'the host bridge is not available in this page';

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

function encodeValue(value: unknown, blocks: string[]): unknown {
  if (value instanceof Uint8Array) {
    blocks.push(bytesToBase64(value));
    return { $bytes: blocks.length - 1 };
  }
  if (Array.isArray(value)) return value.map((v) => encodeValue(v, blocks));
  if (value && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = encodeValue(v, blocks);
    return out;
  }
  return value;
}

function decodeValue(value: unknown, blocks: string[]): unknown {
  if (Array.isArray(value)) return value.map((v) => decodeValue(v, blocks));
  if (value && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    const keys = Object.keys(obj);
    if (keys.length === 1 && keys[0] === '$bytes' && typeof obj.$bytes === 'number') {
      const block = blocks[obj.$bytes];
      if (block === undefined) throw new Error(`missing byte block ${obj.$bytes}`);
      return base64ToBytes(block);
    }
    if (keys.length === 1 && keys[0] === '$b64' && typeof obj.$b64 === 'string') return base64ToBytes(obj.$b64);
    for (const k of keys) obj[k] = decodeValue(obj[k], blocks);
  }
  return value;
}

/** The message text for a value (Uint8Array at any depth becomes a byte block). */
export function toMessage(value: unknown): string {
  const blocks: string[] = [];
  const json = JSON.stringify(encodeValue(value, blocks));
  return blocks.length ? json + '\n' + blocks.join('\n') : json;
}

/** The value of a message text, with its byte blocks as Uint8Array. */
export function fromMessage(text: string): unknown {
  const parts = text.split('\n');
  return decodeValue(JSON.parse(parts[0]), parts.slice(1));
}

export class Wire {
  private seq = 0;
  private readonly pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private readonly eventSinks: Array<(e: WireEvent) => void> = [];

  constructor(private readonly doc: Document = document) {
    doc.addEventListener(REPLY, (e) => this.onReply(e));
    doc.addEventListener(EVENT, (e) => this.onEvent(e));
  }

  /** True when the relay answers in this page (only the application's own top-level page). */
  relayPresent(): boolean {
    let ready = false;
    const mark = () => {
      ready = true;
    };
    this.doc.addEventListener(READY, mark);
    try {
      this.doc.dispatchEvent(new CustomEvent(PING));
    } finally {
      this.doc.removeEventListener(READY, mark);
    }
    return ready;
  }

  /** One call, one answer; no time limit. Rejects with the host's error text. */
  call(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return new Promise((resolve, reject) => {
      if (!this.relayPresent()) {
        reject(NO_BRIDGE);
        return;
      }
      let text: string;
      try {
        text = toMessage({ cmd, args });
      } catch (e) {
        reject(`cannot send ${cmd}: ${String(e)}`);
        return;
      }
      const id = String(++this.seq);
      this.pending.set(id, { resolve, reject });
      this.doc.dispatchEvent(new CustomEvent(CALL, { detail: `${id}\n${text}` }));
    });
  }

  onEvents(sink: (e: WireEvent) => void): void {
    this.eventSinks.push(sink);
  }

  private onReply(e: Event): void {
    const detail = (e as CustomEvent).detail;
    if (typeof detail !== 'string') return;
    const nl = detail.indexOf('\n');
    const id = detail.slice(0, nl);
    const waiter = this.pending.get(id);
    if (nl < 0 || !waiter) return;
    this.pending.delete(id);
    try {
      const reply = fromMessage(detail.slice(nl + 1)) as { ok: boolean; value?: unknown; error?: string };
      if (reply.ok) waiter.resolve(reply.value ?? null);
      else waiter.reject(String(reply.error));
    } catch (err) {
      waiter.reject(`malformed answer from the host: ${String(err)}`);
    }
  }

  private onEvent(e: Event): void {
    const detail = (e as CustomEvent).detail;
    if (typeof detail !== 'string') return;
    let ev: WireEvent;
    try {
      ev = fromMessage(detail) as WireEvent;
    } catch {
      return;
    }
    for (const sink of this.eventSinks) sink(ev);
  }
}
