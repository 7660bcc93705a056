// The page's view of the native host. The store and views reach the host only
// through this interface; the real implementation talks over the bridge, tests
// install a fake with setHost().

export interface BridgeEvent<T = unknown> {
  event: string;
  windowLabel: string | null;
  payload: T;
  id: number;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

/** Folder-listing entry; files have no `children`. */
export interface FileEntry {
  path: string;
  name: string | null;
  children?: FileEntry[];
}

export interface HttpResponse {
  url: string;
  status: number;
  ok: boolean;
  headers: Record<string, string>;
  rawHeaders: Record<string, string[]>;
  data: string;
}

export interface HttpRequest {
  method: string;
  url: string;
  body?: Uint8Array;
  /**
   * A file the host reads and sends as the body instead (the same checks as
   * readFile); requests in flight that name the same unchanged file share one read.
   */
  bodyFile?: string;
  responseType?: 'text';
  /** Fails the request when no byte moves either way for this many seconds. */
  stallSeconds?: number;
  /** Largest answer the host reads (default 1 MiB); past it the request rejects naming the limit. */
  maxResponseBytes?: number;
  /** Upload progress as the host reports it: at most ten calls a second, plus one at the end. */
  onUploadProgress?: (sent: number, total: number) => void;
  /** Aborts the request; the promise then rejects with exactly "Cancelled". */
  signal?: AbortSignal;
}

export interface HttpClient {
  readonly id: number;
  request(req: HttpRequest): Promise<HttpResponse>;
  drop(): Promise<void>;
}

/** Bridge numbering: 1 Trace .. 5 Error. */
export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

export interface WindowHandle {
  readonly label: string;
  setSize(width: number, height: number): Promise<void>;
  setMinSize(width: number, height: number): Promise<void>;
  /** Subscribes for this window's label. */
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
}

/** Where the device view goes: CSS pixels of the page's viewport. */
export interface DevicePlace {
  url: string;
  /** Its name for assistive technology. */
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
  reload?: boolean;
  /** Kept loaded but out of sight: something of the page is shown in its place. */
  covered?: boolean;
}

export interface Host {
  /** Resolves with the answer; rejects with the host's error text (a string). No time limit. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes for all windows. */
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown, targetLabel?: string): Promise<void>;
  readonly mainWindow: WindowHandle;

  pathJoin(...segments: string[]): Promise<string>;
  /** Lists a folder relative to the base folder Resource when baseDir is given. */
  readDir(path: string, options?: { baseDir?: 'Resource'; recursive?: boolean }): Promise<FileEntry[]>;
  readFile(path: string): Promise<Uint8Array>;
  /** The size in bytes of a file readFile would read (the same checks). */
  fileSize(path: string): Promise<number>;
  /** Redirects are never followed: a 3xx is the answer, with its `location` header. */
  createHttpClient(): Promise<HttpClient>;
  appVersion(): Promise<string>;

  /**
   * Asks the user where to save, then writes the bytes there (host command
   * `hm:dialog|save`). Resolves with the saved path, or null when the user cancelled.
   */
  saveFile(suggestedName: string, contents: Uint8Array): Promise<string | null>;

  /**
   * Opens an http: address (no user name or password in it) in the desktop's
   * default browser (host command `hm:shell|open_url`); anything else is refused.
   */
  openExternal(url: string): Promise<void>;

  /**
   * Tells the host how many device updates are running (host command
   * `hm:app|set_running_updates`), and how many devices restart after an
   * accepted image; while any are, quitting asks first.
   */
  setRunningUpdates(count: number, restarting?: number): Promise<void>;

  /**
   * The device page in a web view of its own (own web process, no bridge),
   * placed over this page at a rectangle in CSS pixels (host command
   * `hm:device_view|show`); loads `url` when it differs from the one shown or
   * when `reload`. Its loads arrive as the event `device-view://loaded` {url};
   * the keyboard leaving it as `device-view://focus-out` {forward}.
   * Absent where the host has no such view: the page then frames the device itself.
   */
  showDeviceView?(place: DevicePlace): Promise<void>;
  /** Unloads and hides the device view (`hm:device_view|hide`). */
  hideDeviceView?(): Promise<void>;
  /**
   * Moves the keyboard focus into the device view (`hm:device_view|focus`), onto its
   * first control or, backward, its last; false when it is not shown.
   */
  focusDeviceView?(forward: boolean): Promise<boolean>;

  /** Sends a record to the native logger; location defaults to the caller's stack frame. */
  log(level: LogLevel, message: string, location?: string): Promise<void>;
}
