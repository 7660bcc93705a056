// The simulated device fleet (tests/fleet), started for one test file.
import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { ROOT, waitFor } from './harness';

export interface Upload {
  bytes: number;
  sha256: string;
  result: string;
}

export interface DeviceState {
  id: string;
  name: string;
  full_name: string;
  addresses: string[];
  firmware: string;
  announced: boolean;
  uploads: Upload[];
  reboots: number;
  reports?: unknown[];
  ws_queries: unknown[];
  flapping?: boolean;
}

export class Fleet {
  control = '';
  private proc?: ChildProcess;
  private output = '';

  get log(): string {
    return this.output;
  }

  async start(description: unknown): Promise<this> {
    this.proc = spawn(join(ROOT, 'tests', 'fleet', 'fleet'), ['-', '--control', '127.0.0.1:0'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.proc.stdout!.on('data', (d: Buffer) => (this.output += d.toString()));
    this.proc.stderr!.on('data', (d: Buffer) => (this.output += d.toString()));
    this.proc.stdin!.end(JSON.stringify(description));
    const ready = await waitFor(
      'the fleet to be ready',
      () => this.output.split('\n').find((l) => l.startsWith('{"ready": true')),
      60_000,
    );
    this.control = JSON.parse(ready).control;
    return this;
  }

  async devices(): Promise<DeviceState[]> {
    const r = await fetch(`${this.control}/devices`);
    return ((await r.json()) as { devices: DeviceState[] }).devices;
  }

  async device(id: string): Promise<DeviceState> {
    const r = await fetch(`${this.control}/devices/${encodeURIComponent(id)}`);
    return (await r.json()) as DeviceState;
  }

  async post(path: string, body: unknown = {}): Promise<void> {
    const r = await fetch(`${this.control}${path}`, { method: 'POST', body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`fleet ${path}: ${r.status} ${await r.text()}`);
  }

  async stop(): Promise<void> {
    const p = this.proc;
    if (!p || p.exitCode !== null) return;
    await new Promise<void>((res) => {
      const t = setTimeout(() => p.kill('SIGKILL'), 10_000);
      p.once('exit', () => {
        clearTimeout(t);
        res();
      });
      p.kill('SIGTERM');
    });
  }
}
