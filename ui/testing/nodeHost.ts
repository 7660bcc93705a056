// NodeHost: the host for store tests, built on Node: real files from a
// resource folder on disk, real HTTP through node:http, and events that a
// test fires itself.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join, posix } from 'node:path';
import { WebSocket } from 'ws';
import { MAX_REPLY_BYTES } from '../stores/deviceQuery';
import { MemoryHistory } from './memoryHistory';
import { LogLevel, type BridgeEvent, type EventHandler, type FileEntry, type Host } from '../bridge/types';
import type { HttpClient, HttpRequest, HttpResponse, UnlistenFn, WindowHandle } from '../bridge/types';

export interface LogRecord {
  level: LogLevel;
  message: string;
}

interface Subscription {
  id: number;
  event: string;
  label: string | null;
  handler: EventHandler<unknown>;
}

function listFolder(dir: string): FileEntry[] {
  return readdirSync(dir).map((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return { path, name, children: listFolder(path) };
    return { path, name };
  });
}

/** The host's request with the extras of its contract: progress, answer limit, cancelling. */
export type NodeHttpRequest = HttpRequest & {
  maxResponseBytes?: number;
  onUploadProgress?: (sent: number, total: number) => void;
  signal?: AbortSignal;
};

export const DEFAULT_MAX_RESPONSE_BYTES = 1024 * 1024;
const PROGRESS_CHUNK = 64 * 1024;

function post(req: NodeHttpRequest): Promise<HttpResponse> {
  return new Promise((resolve, reject) => {
    const limit = req.maxResponseBytes ?? DEFAULT_MAX_RESPONSE_BYTES;
    if (req.signal?.aborted) {
      reject('Cancelled');
      return;
    }
    const r = httpRequest(req.url, { method: req.method, headers: { accept: '*/*' } }, (res) => {
      const chunks: Buffer[] = [];
      let size = 0;
      res.on('data', (c: Buffer) => {
        size += c.length;
        if (size > limit) {
          r.destroy();
          reject(`the answer is larger than the limit of ${limit} bytes`);
          return;
        }
        chunks.push(c);
      });
      res.on('error', reject);
      res.on('end', () => {
        const headers: Record<string, string> = {};
        const rawHeaders: Record<string, string[]> = {};
        for (let i = 0; i < res.rawHeaders.length; i += 2) {
          const k = res.rawHeaders[i].toLowerCase();
          headers[k] = res.rawHeaders[i + 1];
          (rawHeaders[k] ??= []).push(res.rawHeaders[i + 1]);
        }
        const status = res.statusCode ?? 0;
        resolve({
          url: req.url,
          status,
          ok: status >= 200 && status <= 299,
          headers,
          rawHeaders,
          data: Buffer.concat(chunks).toString('utf8'),
        });
      });
    });
    r.on('error', reject);
    req.signal?.addEventListener('abort', () => {
      r.destroy();
      reject('Cancelled');
    });
    const body = req.bodyFile !== undefined ? readFileSync(req.bodyFile) : req.body ? Buffer.from(req.body) : undefined;
    if (!body || !req.onUploadProgress) {
      r.end(body);
      return;
    }
    // Progress as the host reports it: at most ten a second, and one at the end.
    const progress = req.onUploadProgress;
    let last = 0;
    let offset = 0;
    const writeNext = (): void => {
      if (offset >= body.length) {
        r.end(() => progress(body.length, body.length));
        return;
      }
      const chunk = body.subarray(offset, offset + PROGRESS_CHUNK);
      offset += chunk.length;
      r.write(chunk, () => {
        const now = Date.now();
        if (offset < body.length && now - last >= 100) {
          last = now;
          progress(offset, body.length);
        }
        writeNext();
      });
    };
    writeNext();
  });
}

/**
 * hm:ws|query as the host answers it, over a real WebSocket: the first message,
 * read under the host's size limit, within the time limit; the socket is
 * closed when the answer is settled. Errors are the host's texts.
 */
function wsQuery(args: Record<string, unknown> = {}): Promise<unknown> {
  const url = String(args.url);
  const timeoutMs = typeof args.timeoutMs === 'number' ? args.timeoutMs : 10_000;
  return new Promise((resolve, reject) => {
    let ws: WebSocket;
    try {
      ws = new WebSocket(url, { maxPayload: MAX_REPLY_BYTES, perMessageDeflate: false });
    } catch (e) {
      reject(`cannot connect to ${url}: ${(e as Error).message}`);
      return;
    }
    let settled = false;
    const finish = (settle: () => void): void => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      ws.terminate();
      settle();
    };
    const timer = setTimeout(() => finish(() => reject(`no reply from ${url} within ${timeoutMs} ms`)), timeoutMs);
    ws.on('open', () => ws.send(String(args.text)));
    ws.on('message', (data: Buffer, binary: boolean) =>
      finish(() => resolve(binary ? { binary: new Uint8Array(data) } : { text: data.toString('utf8') })),
    );
    ws.on('error', (e: Error & { code?: string }) =>
      finish(() =>
        reject(
          e.code === 'WS_ERR_UNSUPPORTED_MESSAGE_LENGTH'
            ? `reply from ${url} is larger than 64 KiB`
            : `cannot connect to ${url}: ${e.message}`,
        ),
      ),
    );
    ws.on('close', (code: number) => finish(() => reject(`connection to ${url} closed without a reply (code ${code})`)));
  });
}

export class NodeHost implements Host {
  readonly logs: LogRecord[] = [];
  readonly invocations: { command: string; args?: Record<string, unknown> }[] = [];
  readonly subscriptions: Subscription[] = [];
  /** Answers invoke(); by default a call that stays open, like a running browse. */
  onInvoke: (command: string, args?: Record<string, unknown>) => Promise<unknown> = () => new Promise(() => {});
  /** The user's answer to the save dialog: a path, or null for cancelled. */
  saveAnswer: string | null = null;
  readonly saved: { suggestedName: string; contents: Uint8Array }[] = [];
  /** Every count of running updates the page reported, in order. */
  readonly runningUpdates: number[] = [];
  /** Every count of devices restarting after their update, reported with the above. */
  readonly restartingUpdates: number[] = [];
  /** Every URL the page asked the desktop to open. */
  readonly opened: string[] = [];
  /** Makes the n-th subscription (0-based, counted over the host's life) fail. */
  failSubscription: number | undefined;
  readDirError: string | undefined;
  private nextId = 1;

  constructor(
    readonly resourceDir = '/nonexistent',
    /** The update history (`hm:history|…`); the same one again plays a restart. */
    readonly history = new MemoryHistory(),
  ) {}

  readonly mainWindow: WindowHandle = {
    label: 'main',
    setSize: async () => {},
    setMinSize: async () => {},
    listen: <T>(event: string, handler: EventHandler<T>) => this.subscribe(event, 'main', handler),
  };

  private async subscribe<T>(event: string, label: string | null, handler: EventHandler<T>): Promise<UnlistenFn> {
    await Promise.resolve();
    const n = this.nextId++;
    if (this.failSubscription === n - 1) throw new Error(`cannot subscribe to ${event}`);
    const sub: Subscription = { id: n, event, label, handler: handler as EventHandler<unknown> };
    this.subscriptions.push(sub);
    return async () => {
      const i = this.subscriptions.indexOf(sub);
      if (i >= 0) this.subscriptions.splice(i, 1);
    };
  }

  /** Delivers an event emitted from the main window, latest subscription first. */
  fire(event: string, payload: unknown, source: string | null = 'main'): void {
    for (const sub of [...this.subscriptions].reverse()) {
      if (sub.event !== event) continue;
      if (sub.label !== null && source !== null && sub.label !== source) continue;
      const ev: BridgeEvent<unknown> = { event, windowLabel: source, payload, id: sub.id };
      sub.handler(ev);
    }
  }

  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    // History calls are the host's business, kept apart from what tests count.
    if (command.startsWith('hm:history|')) {
      const op = command.slice('hm:history|'.length);
      return Promise.resolve().then(() => this.history.answer(op, args) as T);
    }
    this.invocations.push({ command, args });
    if (command === 'hm:ws|query') return wsQuery(args) as Promise<T>;
    if (command === 'hm:settings|get' || command === 'hm:settings|set') return this.settingsCall(command, args) as Promise<T>;
    return this.onInvoke(command, args) as Promise<T>;
  }

  /** The host's settings, kept in memory; settingsError makes every settings call fail. */
  settings: Record<string, unknown> = {};
  settingsError: string | undefined;

  private async settingsCall(command: string, args?: Record<string, unknown>): Promise<unknown> {
    if (this.settingsError) throw this.settingsError;
    if (command === 'hm:settings|get') return structuredClone(this.settings);
    const key = args?.key;
    if (typeof key !== 'string' || !/^[A-Za-z0-9_.-]{1,64}$/.test(key))
      throw "invalid settings key: expected 1 to 64 characters of A-Z, a-z, 0-9, '_', '.' and '-'";
    if (!args || !('value' in args)) throw 'missing field `value`';
    const text = JSON.stringify(args.value);
    const size = new TextEncoder().encode(text).length;
    if (size > 16384) throw `invalid settings value: ${size} bytes serialised, at most 16384`;
    this.settings[key] = JSON.parse(text);
    return null;
  }

  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    return this.subscribe(event, null, handler);
  }

  async emit(): Promise<void> {}

  async pathJoin(...segments: string[]): Promise<string> {
    return posix.normalize(segments.join('/')).replace(/\/$/, '');
  }

  async readDir(path: string, options?: { baseDir?: 'Resource'; recursive?: boolean }): Promise<FileEntry[]> {
    if (this.readDirError) throw this.readDirError;
    const dir = options?.baseDir === 'Resource' ? join(this.resourceDir, path) : path;
    try {
      return listFolder(dir);
    } catch (e) {
      throw `path: ${dir}: ${(e as Error).message}`;
    }
  }

  async readFile(path: string): Promise<Uint8Array> {
    try {
      return new Uint8Array(readFileSync(path));
    } catch (e) {
      throw `path: ${path}: ${(e as Error).message}`;
    }
  }

  async fileSize(path: string): Promise<number> {
    try {
      return statSync(path).size;
    } catch (e) {
      throw `path: ${path}: ${(e as Error).message}`;
    }
  }

  async createHttpClient(): Promise<HttpClient> {
    return { id: this.nextId++, request: post, drop: async () => {} };
  }

  /** Writes the file where the user answered, like the host's save dialog. */
  async saveFile(suggestedName: string, contents: Uint8Array): Promise<string | null> {
    this.saved.push({ suggestedName, contents });
    if (this.saveAnswer === null) return null;
    writeFileSync(this.saveAnswer, contents);
    return this.saveAnswer;
  }

  async setRunningUpdates(count: number, restarting = 0): Promise<void> {
    this.runningUpdates.push(count);
    this.restartingUpdates.push(restarting);
  }

  /** Like the host: only plain http: URLs without credentials are opened. */
  async openExternal(url: string): Promise<void> {
    const u = new URL(url);
    if (u.protocol !== 'http:' || u.username !== '' || u.password !== '') throw `Refusing to open ${url}`;
    this.opened.push(url);
  }

  async appVersion(): Promise<string> {
    return '2024.1.1-b8081084390';
  }

  async log(level: LogLevel, message: string): Promise<void> {
    this.logs.push({ level, message });
  }

  /** Log lines as "LEVEL message", for compact expectations. */
  lines(minLevel = LogLevel.Trace): string[] {
    return this.logs.filter((l) => l.level >= minLevel).map((l) => `${LogLevel[l.level].toUpperCase()} ${l.message}`);
  }

  clearLogs(): void {
    this.logs.length = 0;
  }
}
