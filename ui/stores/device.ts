// Placeholder until the store lands; the real module replaces this file.
export interface UpdateState {
  updating: boolean;
  complete: boolean;
  result: string;
  success?: boolean;
}

export interface Device {
  id: string;
  service: string;
  name: string;
  host: string;
  ip: string;
  port: number;
  software_id: number;
  vendor_id: number;
  model_id: number;
  vendor: string;
  model: string;
  serial: string;
  device_class: string;
  device_type: string;
  api_version: string;
  firmwareVersion: string;
  hasNewFirmware: boolean;
  updateFirmwareVersion: string;
  update: UpdateState | null;
}
