// The page's end of the bridge transport. The host's message handler lives in
// an isolated script world that this page cannot see; a relay script there
// listens for DOM events on this document. Every detail is a string:
//   call   'hm-bridge-call'  : "<id>\n" + JSON {cmd, args}
//   reply  'hm-bridge-reply' : "<id>\n" + JSON {ok: true, value} | {ok: false, error}
//   event  'hm-bridge-event' : JSON {event, windowLabel, payload}
//   probe  'hm-bridge-ping' -> 'hm-bridge-ready' (answered synchronously when the relay is there)
// Bytes travel as {"$b64": "<base64>"}; Uint8Array values are converted both ways.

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

/** Replaces every Uint8Array (at any depth) by its wire form. */
export function encode(value: unknown): unknown {
  if (value instanceof Uint8Array) return { $b64: bytesToBase64(value) };
  if (Array.isArray(value)) return value.map(encode);
  if (value && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = encode(v);
    return out;
  }
  return value;
}

/** Turns wire bytes back into Uint8Array. */
export function decode(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(decode);
  if (value && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    const keys = Object.keys(obj);
    if (keys.length === 1 && keys[0] === '$b64' && typeof obj.$b64 === 'string') return base64ToBytes(obj.$b64);
    for (const k of keys) obj[k] = decode(obj[k]);
  }
  return value;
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
        text = JSON.stringify({ cmd, args: encode(args) });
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
      const reply = JSON.parse(detail.slice(nl + 1)) as { ok: boolean; value?: unknown; error?: string };
      if (reply.ok) waiter.resolve(decode(reply.value ?? null));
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
      ev = JSON.parse(detail) as WireEvent;
    } catch {
      return;
    }
    ev.payload = decode(ev.payload);
    for (const sink of this.eventSinks) sink(ev);
  }
}
