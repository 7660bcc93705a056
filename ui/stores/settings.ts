// The user's settings, kept by the host across restarts.
import { host } from '../bridge/host';
import { errorText, logWarn } from './log';

/** Every kept setting; an empty record when the host cannot answer. */
export async function loadSettings(): Promise<Record<string, unknown>> {
  try {
    const all = await host().invoke<Record<string, unknown> | null>('hm:settings|get', {});
    return all && typeof all === 'object' ? all : {};
  } catch (e) {
    logWarn(`Settings not read: ${errorText(e)}`);
    return {};
  }
}

/** Keeps one setting; a failure is logged and the app goes on with the value it has. */
export async function saveSetting(key: string, value: unknown): Promise<void> {
  try {
    await host().invoke('hm:settings|set', { key, value });
  } catch (e) {
    logWarn(`Setting ${key} not saved: ${errorText(e)}`);
  }
}
