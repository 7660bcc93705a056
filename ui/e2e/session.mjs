// The app-session harness the end-to-end tests (through harness.ts) and the
// benchmarks (through bench/lib/session.mjs) share: a virtual display,
// WebKitWebDriver and the real app (its test build), each with its own
// temporary HOME. Plain JavaScript, so node runs it without a compile step;
// its types are in session.d.mts.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const ROOT = resolve(import.meta.dirname, '..', '..');
export const BUILD = join(ROOT, 'build');
export const APP = join(BUILD, 'heliomark-control-center-automation');
export const ARTIFACTS = join(BUILD, 'e2e-artifacts');
export const BUNDLE_ID = 'com.vellmar.heliomark-control-center';
export const TITLE = 'Heliomark Control Center';

const require = createRequire(join(ROOT, 'ui', 'package.json'));
const { Builder } = require('selenium-webdriver');

export function insideNamespace() {
  return process.env.HM_NETNS_INSIDE === '1';
}

export async function freePort() {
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

export async function waitFor(what, fn, timeoutMs = 30_000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
}

/** Ends a child process: SIGTERM, then SIGKILL after 5 s. */
export function stop(p) {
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

/** Parent of a process, from /proc; undefined once it is gone. */
export function parentPid(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return undefined;
  }
}

/** Xvfb on a display number it picks itself (for a display per app; a whole suite uses scripts/with-display). */
export class Display {
  name = '';
  proc;

  async start(screen = '1920x1080') {
    this.proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    this.name = await new Promise((res, rej) => {
      let buf = '';
      this.proc.stdio[3].on('data', (d) => {
        buf += d.toString();
        if (buf.includes('\n')) res(':' + buf.trim());
      });
      this.proc.once('exit', () => rej(new Error('Xvfb exited')));
    });
    return this;
  }

  stop() {
    return stop(this.proc);
  }
}

/** One app under WebKitWebDriver with its own HOME and display. */
export class AppSession {
  home = mkdtempSync(join(tmpdir(), 'hm-e2e-'));
  display = new Display();
  driver;
  binary = APP;
  output = '';
  wd;

  get logFile() {
    return join(this.home, '.local', 'state', BUNDLE_ID, `${TITLE}.log`);
  }

  /** What the driver and the app wrote (the app's standard output and error). */
  get appOutput() {
    return this.output;
  }

  /** WebKitWebDriver's process id; the app and its web processes run below it. */
  get driverPid() {
    return this.wd?.pid;
  }

  logText() {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  async start(opts = {}) {
    this.binary = opts.binary ?? APP;
    await this.display.start(opts.screen);
    const port = await freePort();
    const given = opts.env ?? {};
    const env = { ...process.env, HOME: this.home, DISPLAY: this.display.name, WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...given };
    for (const k of ['XDG_STATE_HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'SCC_LOG_LEVEL']) {
      if (!(k in given)) delete env[k];
    }
    if (opts.level !== undefined) env.SCC_LOG_LEVEL = opts.level;
    this.wd = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.wd.stdout.on('data', (d) => (this.output += d.toString()));
    this.wd.stderr.on('data', (d) => (this.output += d.toString()));
    const server = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => (await fetch(`${server}/status`)).ok, 15_000);
    const caps = {
      browserName: 'heliomark-control-center-automation',
      'webkitgtk:browserOptions': { binary: this.binary, args: [] },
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
    if (opts.scriptTimeoutMs !== undefined) await this.driver.manage().setTimeouts({ script: opts.scriptTimeoutMs });
    return this;
  }

  /** PID of the app (the driver's child running the app binary). */
  appPid() {
    for (const d of readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      try {
        if (parentPid(d) === this.wd?.pid && readFileSync(`/proc/${d}/cmdline`, 'utf8').startsWith(this.binary)) return Number(d);
      } catch {
        // gone
      }
    }
    return undefined;
  }

  /** Saves a screenshot and the app's log under build/e2e-artifacts/<name>. */
  async saveArtifacts(name) {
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

  async stop() {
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
