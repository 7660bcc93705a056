// The user's settings, kept by the host (hm:settings). A failure is logged
// and swallowed: the caller keeps its defaults and goes on.
import { host } from '../bridge/host';
import { errorText, logWarn } from './log';

/** Every stored setting; {} when none are stored or the host cannot say. */
export async function loadSettings(): Promise<Record<string, unknown>> {
  try {
    const all = await host().invoke<unknown>('hm:settings|get', {});
    if (all && typeof all === 'object' && !Array.isArray(all)) return all as Record<string, unknown>;
    logWarn(`Settings: unexpected answer from the host: ${typeof all}`);
  } catch (e) {
    logWarn(`Settings: cannot load the settings: ${errorText(e)}`);
  }
  return {};
}

/** Stores one setting (any JSON value); a refusal is logged, not thrown. */
export async function saveSetting(key: string, value: unknown): Promise<void> {
  try {
    await host().invoke('hm:settings|set', { key, value: value === undefined ? null : value });
  } catch (e) {
    logWarn(`Settings: cannot save ${key}: ${errorText(e)}`);
  }
}
