// Fixtures for the view tests, with RecordingHost: a host that only records
// what the views ask of it.
import { h, type Component } from 'vue';
import { mount } from '@vue/test-utils';
import { Dark, Quasar, QLayout, QPageContainer } from 'quasar';
import { createPinia, setActivePinia, type Pinia } from 'pinia';
import { vi } from 'vitest';
import { setHost, type Host } from '../bridge/host';
import type { Device } from '../stores/device';
import { useAppStore } from '../stores/app';

let serial = 0;
export function makeDevice(fields: Partial<Device> = {}): Device {
  serial += 1;
  return {
    id: `amp-${serial}`,
    service: `Amp ${serial}._velconnect._tcp.local.`,
    name: `Amp ${serial}`,
    host: `amp-${serial}.local.`,
    ip: `192.0.2.${serial % 250}`,
    port: 80,
    software_id: 1,
    vendor_id: 1,
    model_id: 1,
    vendor: 'Dravon',
    model: 'HMc4',
    serial: `S${serial}`,
    device_class: '',
    device_type: '',
    api_version: '',
    firmwareVersion: '1.0.0',
    hasNewFirmware: false,
    updateFirmwareVersion: '',
    update: null,
    ...fields,
  };
}

export interface RecordingHost extends Host {
  calls: string[];
  listeners: Map<string, (event: { payload: unknown }) => void>;
}

/** A host that records what the views ask of it; every call resolves at once. */
export function installRecordingHost(): RecordingHost {
  const calls: string[] = [];
  const listeners = new Map<string, (event: { payload: unknown }) => void>();
  const fake = {
    calls,
    listeners,
    invoke: vi.fn(async () => undefined),
    listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
      calls.push(`listen ${event}`);
      listeners.set(event, handler);
      return async () => undefined;
    }),
    emit: vi.fn(async () => undefined),
    mainWindow: {
      label: 'main',
      setSize: vi.fn(async (w: number, hgt: number) => {
        calls.push(`setSize ${w}x${hgt}`);
      }),
      setMinSize: vi.fn(async (w: number, hgt: number) => {
        calls.push(`setMinSize ${w}x${hgt}`);
      }),
      listen: vi.fn(async () => async () => undefined),
    },
    pathJoin: vi.fn(async (...s: string[]) => s.join('/')),
    readDir: vi.fn(async () => []),
    readFile: vi.fn(async () => new Uint8Array()),
    createHttpClient: vi.fn(async () => {
      throw new Error('no http in view tests');
    }),
    appVersion: vi.fn(async () => '0.0.0'),
    log: vi.fn(async (level: number, message: string) => {
      calls.push(`log ${level} ${message}`);
    }),
  } as unknown as RecordingHost;
  setHost(fake);
  return fake;
}

/** A fresh store with the given devices and stubbed operations. */
export function setupStore(devices: Device[] = []): { pinia: Pinia; store: ReturnType<typeof useAppStore> } {
  const pinia = createPinia();
  setActivePinia(pinia);
  const store = useAppStore();
  store.devices = devices;
  store.initialize = vi.fn(async () => undefined);
  store.updateFirmware = vi.fn(async () => undefined);
  store.updateAll = vi.fn(async () => undefined);
  return { pinia, store };
}

export const quasarPlugin = [Quasar, { plugins: { Dark } }] as const;

/** Mounts a page inside a layout, as the frame does. */
export function mountPage(page: Component, pinia: Pinia) {
  return mount(
    { render: () => h(QLayout, () => h(QPageContainer, () => h(page))) },
    { global: { plugins: [quasarPlugin as never, pinia] }, attachTo: document.body },
  );
}
