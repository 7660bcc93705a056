// Device information query over the device's own WebSocket interface (asked
// by the host, which limits the reply while it reads it), and the completion
// of first-generation amplifier records from its reply.
import type { Device } from './device';
import { describeDevice, isFirstGenAmp, urlHost } from './device';
import { compareVersions, parseLenientVersion } from './firmware';
import { logDebug } from './log';
import { host } from '../bridge/host';

export const DEVICE_INFO_REQUEST = 'GET *.DEVICE.*\n';
export const SERIAL_PATTERN = /.DEVICE.SERIAL "([^"]+)"/;
export const FIRMWARE_PATTERN = /.DEVICE.FIRMWARE "([^"]+)"/;
/** Amplifiers at or below this firmware are shown under their host name. */
export const NAME_THRESHOLD = '1.6.2-rc';

export const deviceQueryConfig: {
  /** A device that sends nothing within this time counts as not answering. */
  replyTimeoutMs: number;
} = {
  replyTimeoutMs: 10_000,
};

/** The first message of a device is its whole reply (text, or binary data). */
export type QueryReply = string | ArrayBuffer;

/**
 * A reply is a few lines; anything larger is no answer to the query. The host
 * reads the reply and stops at this size while reading (the page's own
 * WebSocket would take in a frame of any size before the page could look).
 */
export const MAX_REPLY_BYTES = 64 * 1024;

/** The host's answer to `hm:ws|query`: the first message, text or bytes. */
type HostReply = { text: string } | { binary: Uint8Array };

export async function websocketQuery(ip: string, port: number, text: string): Promise<QueryReply> {
  const url = `ws://${urlHost(ip)}:${port}/ws`;
  let reply: HostReply;
  try {
    reply = await host().invoke<HostReply>('hm:ws|query', {
      url,
      text,
      timeoutMs: deviceQueryConfig.replyTimeoutMs,
    });
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
  if ('text' in reply) return reply.text;
  const bytes = reply.binary;
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
}

/** True for a firmware version at or below the name threshold; false when unreadable. */
export function isAtOrBelowNameThreshold(version: string): boolean {
  const parsed = parseLenientVersion(version);
  return parsed !== null && compareVersions(parsed.version, NAME_THRESHOLD) <= 0;
}

/**
 * Completes a new record in place: a first-generation amplifier missing its
 * serial or firmware version is asked for them, then the display name is
 * settled. Fails, leaving the record unchanged, when the query fails.
 */
export async function fixDevice(
  device: Device,
  query: (ip: string, port: number, text: string) => Promise<QueryReply> = websocketQuery,
): Promise<void> {
  if (isFirstGenAmp(device)) {
    if (device.serial === '' || device.firmwareVersion === '') {
      const reply = await query(device.ip, device.port, DEVICE_INFO_REQUEST);
      // A binary reply carries no values.
      const text = typeof reply === 'string' ? reply : '';
      if (device.serial === '') {
        const m = SERIAL_PATTERN.exec(text);
        if (m) {
          device.serial = m[1];
          logDebug(`Update[${device.id}]: serial=${device.serial} [${describeDevice(device)}]`);
        }
      }
      if (device.firmwareVersion === '') {
        const m = FIRMWARE_PATTERN.exec(text);
        if (m) {
          device.firmwareVersion = m[1];
          logDebug(`Update[${device.id}]: fwver=${device.firmwareVersion} [${describeDevice(device)}]`);
        }
      }
    }
    if (device.firmwareVersion !== '' && isAtOrBelowNameThreshold(device.firmwareVersion)) {
      device.name = device.id;
    }
  }
  if (device.name === '') device.name = device.host;
}
