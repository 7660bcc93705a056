// Device information query over the device's own WebSocket interface, and the
// completion of first-generation amplifier records from its reply.
import type { Device } from './device';
import { describeDevice, isFirstGenAmp, urlHost } from './device';
import { compareVersions, parseLenientVersion } from './firmware';
import { logDebug } from './log';

export const DEVICE_INFO_REQUEST = 'GET *.DEVICE.*\n';
export const SERIAL_PATTERN = /.DEVICE.SERIAL "([^"]+)"/;
export const FIRMWARE_PATTERN = /.DEVICE.FIRMWARE "([^"]+)"/;
/** Amplifiers at or below this firmware are shown under their host name. */
export const NAME_THRESHOLD = '1.6.2-rc';

type WebSocketCtor = new (url: string) => WebSocket;

export const deviceQueryConfig: {
  /** A device that sends nothing within this time counts as not answering. */
  replyTimeoutMs: number;
  /** The WebSocket implementation; the page's own unless a test replaces it. */
  WebSocket: WebSocketCtor | undefined;
} = {
  replyTimeoutMs: 10_000,
  WebSocket: undefined,
};

/** The first message of a device is its whole reply (text, or binary data). */
export type QueryReply = string | ArrayBuffer | Blob;

/** A reply is a few lines; anything larger is no answer to the query. */
export const MAX_REPLY_BYTES = 64 * 1024;

function replyBytes(reply: QueryReply): number {
  if (typeof reply === 'string') {
    // UTF-8 takes at most three bytes per UTF-16 unit: encode only when it matters.
    return reply.length * 3 <= MAX_REPLY_BYTES ? reply.length : new TextEncoder().encode(reply).length;
  }
  if (reply instanceof ArrayBuffer) return reply.byteLength;
  return (reply as Blob).size ?? 0;
}

export function websocketQuery(ip: string, port: number, text: string): Promise<QueryReply> {
  const url = `ws://${urlHost(ip)}:${port}/ws`;
  return new Promise<QueryReply>((resolve, reject) => {
    const Ctor = deviceQueryConfig.WebSocket ?? globalThis.WebSocket;
    let ws: WebSocket;
    try {
      ws = new Ctor(url);
    } catch (e) {
      reject(e);
      return;
    }
    let settled = false;
    const finish = (settle: () => void): void => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try {
        ws.close();
      } catch {
        // already closing
      }
      settle();
    };
    const timer = setTimeout(
      () => finish(() => reject(new Error(`no reply from ${url} within ${deviceQueryConfig.replyTimeoutMs} ms`))),
      deviceQueryConfig.replyTimeoutMs,
    );
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      try {
        ws.send(text);
      } catch (e) {
        finish(() => reject(e));
      }
    };
    ws.onmessage = (ev: MessageEvent) =>
      finish(() => {
        const reply = ev.data as QueryReply;
        if (replyBytes(reply) > MAX_REPLY_BYTES) reject(new Error(`reply from ${url} is larger than 64 KiB`));
        else resolve(reply);
      });
    ws.onerror = () => finish(() => reject(new Error(`cannot connect to ${url}`)));
    ws.onclose = (ev: CloseEvent) =>
      finish(() => reject(new Error(`connection to ${url} closed without a reply (code ${ev.code})`)));
  });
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
