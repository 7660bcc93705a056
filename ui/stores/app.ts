// Placeholder until the store lands; the real module replaces this file.
import { defineStore } from 'pinia';
import type { Device } from './device';

export const useAppStore = defineStore('app', {
  state: () => ({
    devices: [] as Device[],
    firmwareHelper: null as unknown,
    vendor_id: 1,
    link: null as string | null,
    isUpdatingDevices: false,
  }),
  getters: {
    vendorDevices(state): Device[] {
      return state.devices.filter((d) => d.vendor_id === state.vendor_id);
    },
  },
  actions: {
    async initialize(): Promise<void> {},
    async updateFirmware(_device: Device): Promise<void> {},
    async updateAll(): Promise<void> {},
  },
});
