// Starts the pieces of an end-to-end run: a virtual display, WebKitWebDriver
// and the real app (its test build), each with its own temporary HOME.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Builder, type WebDriver } from 'selenium-webdriver';

export const ROOT = resolve(import.meta.dirname, '..', '..');
export const APP = join(ROOT, 'build', 'heliomark-control-center-automation');
export const ARTIFACTS = join(ROOT, 'build', 'e2e-artifacts');
export const BUNDLE_ID = 'com.vellmar.heliomark-control-center';
export const TITLE = 'Heliomark Control Center';

export function insideNamespace(): boolean {
  return process.env.HM_NETNS_INSIDE === '1';
}

export async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const a = s.address();
      const port = typeof a === 'object' && a ? a.port : 0;
      s.close(() => res(port));
    });
  });
}

export async function waitFor<T>(what: string, fn: () => Promise<T | undefined | null | false> | T | undefined | null | false, timeoutMs = 30_000, stepMs = 100): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v as T;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
}

function stop(p: ChildProcess | undefined): Promise<void> {
  if (!p || p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    const t = setTimeout(() => p.kill('SIGKILL'), 5000);
    p.once('exit', () => {
      clearTimeout(t);
      res();
    });
    p.kill('SIGTERM');
  });
}

export class Display {
  name = '';
  private proc?: ChildProcess;

  /** screen: the virtual screen's size, WIDTHxHEIGHT. */
  async start(screen = '1920x1080'): Promise<this> {
    this.proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const fd3 = this.proc.stdio[3]!;
    this.name = await new Promise<string>((res, rej) => {
      let buf = '';
      fd3.on('data', (d: Buffer) => {
        buf += d.toString();
        if (buf.includes('\n')) res(':' + buf.trim());
      });
      this.proc!.once('exit', () => rej(new Error('Xvfb exited')));
    });
    return this;
  }

  async stop(): Promise<void> {
    await stop(this.proc);
  }
}

export interface AppOptions {
  level?: string;
  env?: Record<string, string>;
  /** The virtual screen's size, WIDTHxHEIGHT (default 1920x1080). */
  screen?: string;
}

/** One app under WebKitWebDriver with its own HOME and display. */
export class AppSession {
  home = mkdtempSync(join(tmpdir(), 'hm-e2e-'));
  display = new Display();
  driver!: WebDriver;
  private wd?: ChildProcess;
  private output = '';

  get logFile(): string {
    return join(this.home, '.local', 'state', BUNDLE_ID, `${TITLE}.log`);
  }

  /** What the driver and the app wrote (the app's standard output and error). */
  get appOutput(): string {
    return this.output;
  }

  /** WebKitWebDriver's process id; the app and its web processes run below it. */
  get driverPid(): number | undefined {
    return this.wd?.pid;
  }

  logText(): string {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  async start(opts: AppOptions = {}): Promise<this> {
    await this.display.start(opts.screen);
    const port = await freePort();
    const env: Record<string, string> = {
      ...(process.env as Record<string, string>),
      HOME: this.home,
      DISPLAY: this.display.name,
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      ...opts.env,
    };
    delete env.XDG_STATE_HOME;
    delete env.XDG_DATA_HOME;
    if (opts.level !== undefined) env.SCC_LOG_LEVEL = opts.level;
    else delete env.SCC_LOG_LEVEL;
    this.wd = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.wd.stdout!.on('data', (d: Buffer) => (this.output += d.toString()));
    this.wd.stderr!.on('data', (d: Buffer) => (this.output += d.toString()));
    const server = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => (await fetch(`${server}/status`)).ok, 15_000);
    const caps = {
      browserName: 'heliomark-control-center-automation',
      'webkitgtk:browserOptions': { binary: APP, args: [] },
    };
    // A session start can fail on a loaded machine; one more try is cheap.
    for (let attempt = 1; ; attempt++) {
      try {
        this.driver = await new Builder().usingServer(server).withCapabilities(caps).build();
        break;
      } catch (e) {
        if (attempt >= 2) throw e;
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    return this;
  }

  /** Saves a screenshot and the app's log under build/e2e-artifacts/<name>. */
  async saveArtifacts(name: string): Promise<string> {
    const dir = join(ARTIFACTS, name.replace(/[^A-Za-z0-9_.-]+/g, '_'));
    mkdirSync(dir, { recursive: true });
    try {
      writeFileSync(join(dir, 'screenshot.png'), await this.driver.takeScreenshot(), 'base64');
    } catch {
      // the window may be gone
    }
    writeFileSync(join(dir, 'app-output.txt'), this.output);
    writeFileSync(join(dir, 'app.log'), this.logText());
    return dir;
  }

  async stop(): Promise<void> {
    try {
      await this.driver?.quit();
    } catch {
      // already gone
    }
    await stop(this.wd);
    await this.display.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}
