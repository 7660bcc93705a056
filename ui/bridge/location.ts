// The log record's location: the calling function, taken from the call stack.
// Its script position is left out: a bundle's line and column tell a reader nothing.

export const UNKNOWN_LOCATION = 'webview::unknown';

interface Frame {
  name: string;
  where: string;
}

function parseFrame(line: string): Frame | undefined {
  const v8 = /^\s*at (?:(.+?) \((.+)\)|(.+))$/.exec(line);
  if (v8) return v8[3] !== undefined ? { name: '', where: v8[3] } : { name: v8[1], where: v8[2] };
  const at = line.lastIndexOf('@');
  if (at >= 0) return { name: line.slice(0, at), where: line.slice(at + 1) };
  const trimmed = line.trim();
  if (!trimmed || trimmed === 'Error' || trimmed.startsWith('Error:')) return undefined;
  return { name: '', where: trimmed };
}

/**
 * The function name of the first frame after `skip` frames that has a
 * function name and is not native code.
 */
export function locationFromStack(stack: string | undefined, skip = 0): string {
  if (!stack) return UNKNOWN_LOCATION;
  const frames = stack
    .split('\n')
    .map(parseFrame)
    .filter((f): f is Frame => f !== undefined);
  for (const f of frames.slice(skip)) {
    if (f.name && f.where !== '[native code]' && f.where !== 'native') return f.name;
  }
  return UNKNOWN_LOCATION;
}

/** Location of the caller of the function that calls this (skip more for deeper helpers). */
export function callerLocation(skip = 0): string {
  try {
    return locationFromStack(new Error().stack, 2 + skip);
  } catch {
    return UNKNOWN_LOCATION;
  }
}
