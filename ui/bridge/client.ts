// The real Host: every operation is a call over the bridge.
import { callerLocation } from './location';
import type {
  BridgeEvent,
  EventHandler,
  FileEntry,
  Host,
  HttpClient,
  HttpRequest,
  HttpResponse,
  LogLevel,
  UnlistenFn,
  WindowHandle,
} from './types';
import { Wire, type FetchFn, type WireEvent } from './wire';

interface Registration {
  id: number;
  label: string | null;
  handler: EventHandler<unknown>;
}

export class BridgeHost implements Host {
  readonly mainWindow: WindowHandle;
  private readonly wire: Wire;
  private readonly handlers = new Map<string, Registration[]>();

  // fetchFn: how big byte blocks are moved (the page's fetch unless a test gives one).
  constructor(doc: Document = document, fetchFn?: FetchFn) {
    this.wire = new Wire(doc, fetchFn);
    this.wire.onEvents((e) => this.dispatch(e));
    this.mainWindow = this.windowHandle('main');
  }

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.wire.call(command, args) as Promise<T>;
  }

  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    return this.subscribe(event, null, handler as EventHandler<unknown>);
  }

  async emit(event: string, payload?: unknown, targetLabel?: string): Promise<void> {
    await this.invoke('hm:event|emit', { event, payload: payload ?? null, windowLabel: targetLabel ?? null });
  }

  pathJoin(...segments: string[]): Promise<string> {
    return this.invoke<string>('hm:path|join', { paths: segments });
  }

  readDir(path: string, options: { baseDir?: 'Resource'; recursive?: boolean } = {}): Promise<FileEntry[]> {
    return this.invoke<FileEntry[]>('hm:fs|read_dir', {
      path,
      baseDir: options.baseDir ?? null,
      recursive: options.recursive ?? false,
    });
  }

  readFile(path: string): Promise<Uint8Array> {
    return this.invoke<Uint8Array>('hm:fs|read_file', { path });
  }

  async createHttpClient(): Promise<HttpClient> {
    const id = await this.invoke<number>('hm:http|create_client', {});
    const request = async (req: HttpRequest): Promise<HttpResponse> => {
      const res = await this.invoke<Omit<HttpResponse, 'ok'>>('hm:http|request', {
        clientId: id,
        method: req.method,
        url: req.url,
        body: req.body ?? null,
        responseType: req.responseType ?? 'text',
        ...(req.stallSeconds !== undefined && { stallSeconds: req.stallSeconds }),
      });
      return { ...res, ok: res.status >= 200 && res.status <= 299 };
    };
    const drop = async (): Promise<void> => {
      await this.invoke('hm:http|drop_client', { clientId: id });
    };
    return { id, request, drop };
  }

  appVersion(): Promise<string> {
    return this.invoke<string>('hm:app|version', {});
  }

  async log(level: LogLevel, message: string, location?: string): Promise<void> {
    await this.invoke('plugin:log|log', { level, message, location: location ?? callerLocation() });
  }

  private windowHandle(label: string): WindowHandle {
    return {
      label,
      setSize: async (width: number, height: number) => {
        await this.invoke('hm:window|set_size', { label, width, height });
      },
      setMinSize: async (width: number, height: number) => {
        await this.invoke('hm:window|set_min_size', { label, width, height });
      },
      listen: <T>(event: string, handler: EventHandler<T>) =>
        this.subscribe(event, label, handler as EventHandler<unknown>),
    };
  }

  private async subscribe(event: string, label: string | null, handler: EventHandler<unknown>): Promise<UnlistenFn> {
    const id = await this.invoke<number>('hm:event|listen', { event, windowLabel: label });
    const list = this.handlers.get(event) ?? [];
    list.push({ id, label, handler });
    this.handlers.set(event, list);
    return async () => {
      const current = this.handlers.get(event) ?? [];
      this.handlers.set(
        event,
        current.filter((r) => r.id !== id),
      );
      await this.invoke('hm:event|unlisten', { event, eventId: id });
    };
  }

  // Newest registration first; a handler registered for a window label sees
  // only events from that window (or events without a source).
  private dispatch(e: WireEvent): void {
    const list = this.handlers.get(e.event);
    if (!list) return;
    for (const r of [...list].reverse()) {
      if (r.label !== null && e.windowLabel !== null && r.label !== e.windowLabel) continue;
      const ev: BridgeEvent<unknown> = { event: e.event, windowLabel: e.windowLabel, payload: e.payload, id: r.id };
      try {
        r.handler(ev);
      } catch (err) {
        console.error(`handler of ${e.event} failed`, err);
      }
    }
  }
}

export function createBridgeHost(doc: Document = document, fetchFn?: FetchFn): Host {
  return new BridgeHost(doc, fetchFn);
}
