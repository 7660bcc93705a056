// The real Host: every operation is a call over the bridge.
import { callerLocation } from './location';
import type {
  BridgeEvent,
  DevicePlace,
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
import { Wire, type WireEvent } from './wire';

/** The rejection of a request whose signal aborted it. */
export const CANCELLED = 'Cancelled';
const UPLOAD_PROGRESS = 'http://upload-progress';

interface UploadProgress {
  requestId: number;
  sent: number;
  total: number;
}

function newRequestId(): number {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}

interface Registration {
  id: number;
  label: string | null;
  handler: EventHandler<unknown>;
}

export class BridgeHost implements Host {
  readonly mainWindow: WindowHandle;
  private readonly wire: Wire;
  private readonly handlers = new Map<string, Registration[]>();
  // Upload progress callbacks of running requests, by request id; one
  // subscription serves them all.
  private readonly progressSinks = new Map<number, (sent: number, total: number) => void>();
  private progressListening: Promise<unknown> | null = null;

  constructor(doc: Document = document) {
    this.wire = new Wire(doc);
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

  fileSize(path: string): Promise<number> {
    return this.invoke<number>('hm:fs|size', { path });
  }

  async createHttpClient(): Promise<HttpClient> {
    const id = await this.invoke<number>('hm:http|create_client', {});
    const request = async (req: HttpRequest): Promise<HttpResponse> => {
      const { signal, onUploadProgress } = req;
      if (signal?.aborted) throw CANCELLED;
      const requestId = newRequestId();
      if (onUploadProgress) {
        await this.listenUploadProgress();
        this.progressSinks.set(requestId, onUploadProgress);
      }
      const call = this.invoke<Omit<HttpResponse, 'ok'>>('hm:http|request', {
        clientId: id,
        method: req.method,
        url: req.url,
        body: req.body ?? null,
        ...(req.bodyFile !== undefined && { bodyFile: req.bodyFile }),
        responseType: req.responseType ?? 'text',
        requestId,
        ...(onUploadProgress && { uploadProgress: true }),
        ...(req.stallSeconds !== undefined && { stallSeconds: req.stallSeconds }),
        ...(req.maxResponseBytes !== undefined && { maxResponseBytes: req.maxResponseBytes }),
      });
      let onAbort: (() => void) | undefined;
      const aborted = new Promise<never>((_, reject) => {
        onAbort = () => {
          this.invoke('hm:http|cancel', { requestId }).catch(() => undefined);
          reject(CANCELLED);
        };
        signal?.addEventListener('abort', onAbort, { once: true });
      });
      try {
        const res = await (signal ? Promise.race([call, aborted]) : call);
        return { ...res, ok: res.status >= 200 && res.status <= 299 };
      } finally {
        if (onAbort) signal?.removeEventListener('abort', onAbort);
        call.catch(() => undefined); // answered after a cancel: nobody waits for it
        this.progressSinks.delete(requestId);
      }
    };
    const drop = async (): Promise<void> => {
      await this.invoke('hm:http|drop_client', { clientId: id });
    };
    return { id, request, drop };
  }

  saveFile(suggestedName: string, contents: Uint8Array): Promise<string | null> {
    return this.invoke<string | null>('hm:dialog|save', { defaultName: suggestedName, contents });
  }

  async openExternal(url: string): Promise<void> {
    await this.invoke('hm:shell|open_url', { url });
  }

  async setRunningUpdates(count: number, restarting?: number): Promise<void> {
    await this.invoke('hm:app|set_running_updates', restarting === undefined ? { count } : { count, restarting });
  }

  async showDeviceView(place: DevicePlace): Promise<void> {
    await this.invoke('hm:device_view|show', { ...place });
  }

  async hideDeviceView(): Promise<void> {
    await this.invoke('hm:device_view|hide', {});
  }

  focusDeviceView(forward: boolean): Promise<boolean> {
    return this.invoke<boolean>('hm:device_view|focus', { forward });
  }

  appVersion(): Promise<string> {
    return this.invoke<string>('hm:app|version', {});
  }

  async log(level: LogLevel, message: string, location?: string): Promise<void> {
    await this.invoke('plugin:log|log', { level, message, location: location ?? callerLocation() });
  }

  private listenUploadProgress(): Promise<unknown> {
    if (!this.progressListening) {
      this.progressListening = this.listen<UploadProgress>(UPLOAD_PROGRESS, (e) => {
        const sink = this.progressSinks.get(e.payload.requestId);
        if (sink) sink(e.payload.sent, e.payload.total);
      }).catch((err) => {
        this.progressListening = null;
        throw err;
      });
    }
    return this.progressListening;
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

export function createBridgeHost(doc: Document = document): Host {
  return new BridgeHost(doc);
}
