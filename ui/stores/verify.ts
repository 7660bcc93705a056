// How a device's reported version after an accepted image settles its update.
import { compareVersions, parseLenientVersion } from './firmware';

export const BACK_WITHOUT_VERSION = 'Back after the update; the device reports no version';

export type Judgement =
  /** Runs the version that was sent. */
  | { kind: 'verified' }
  /** Back, but it reported no version before nor after: its return is all there is to go by. */
  | { kind: 'back'; note: string }
  /** Back on another version: the image did not take. */
  | { kind: 'old'; version: string }
  /** Nothing to go by yet. */
  | { kind: 'wait' };

/** A version as devices write it (a leading "v", blanks, build metadata), in canonical form; null when none. */
export function readVersion(text: string | undefined): string | null {
  if (!text) return null;
  const v = parseLenientVersion(text.trim());
  return v ? v.version : null;
}

/** Whether two versions as devices write them name the same version. */
export function sameVersion(a: string, b: string): boolean {
  const x = readVersion(a);
  const y = readVersion(b);
  return x !== null && y !== null && compareVersions(x, y) === 0;
}

/**
 * Judges a sighting of an updated device: `sent` the version installed, `before`
 * what it reported before the update, `reported` what it reports now, and `back`
 * whether this sighting is known to come after its restart.
 */
export function judgeReturn(sent: string, before: string, reported: string, back: boolean): Judgement {
  const now = readVersion(reported);
  if (now !== null && sameVersion(now, sent)) return { kind: 'verified' };
  if (!back) return { kind: 'wait' };
  if (now !== null) return { kind: 'old', version: reported.trim() };
  // A device that never said what it runs can only be judged by its return.
  if (readVersion(before) === null) return { kind: 'back', note: BACK_WITHOUT_VERSION };
  return { kind: 'wait' };
}
