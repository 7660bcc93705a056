import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const themeCss = readFileSync(join(__dirname, 'app.css'), 'utf8');
const MODES = ['light', 'dark'] as const;
type Mode = (typeof MODES)[number];

// A colour as the style engine gives it back: #rgb, #rrggbb, rgb() or a plain name.
function rgb(colour: string): [number, number, number] {
  const c = colour.trim().toLowerCase();
  const named: Record<string, string> = { white: '#ffffff', black: '#000000' };
  const hex = named[c] ?? c;
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(hex);
  if (m) return [m[1], m[2], m[3]].map((d) => parseInt(d + d, 16)) as [number, number, number];
  m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/.exec(hex);
  if (m) return [m[1], m[2], m[3]].map((d) => parseInt(d, 16)) as [number, number, number];
  m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(c);
  if (m) return [m[1], m[2], m[3]].map(Number) as [number, number, number];
  throw new Error(`not a colour: ${colour}`);
}

function luminance(colour: string) {
  const [r, g, b] = rgb(colour).map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The theme's mode-dependent rules, checked on real elements.
describe('theme', () => {
  afterEach(() => {
    document.head.innerHTML = '';
    document.body.innerHTML = '';
    document.body.className = '';
    document.documentElement.removeAttribute('data-theme');
  });

  function setup(mode: Mode) {
    const style = document.createElement('style');
    style.textContent = themeCss;
    document.head.appendChild(style);
    document.documentElement.setAttribute('data-theme', mode);
    document.body.className = `body--${mode}`;
    document.body.innerHTML = `
      <div class="bg-theme" id="panel"></div>
      <span class="fill-theme"><svg><path id="icon" d="M0 0"/></svg></span>
      <div class="bordered" id="box"></div>
      <button class="q-btn primary" disabled id="native"></button>
      <button class="q-btn primary disabled" id="byclass"></button>`;
    const css = (id: string) => getComputedStyle(document.getElementById(id)!);
    const variable = (name: string) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return { css, variable };
  }

  it.each(MODES)('in %s mode draws panels of that mode, with icons that stand out on them', (mode) => {
    const { css } = setup(mode);
    const panel = css('panel').backgroundColor;
    expect(luminance(panel) > 0.5).toBe(mode === 'light');
    expect(contrast(css('icon').fill, panel)).toBeGreaterThanOrEqual(3);
    expect(css('box').border).toContain('1px solid');
  });

  it('changes the panels, icons and accent with the mode', () => {
    const seen = MODES.map((mode) => {
      const { css, variable } = setup(mode);
      const out = [css('panel').backgroundColor, css('icon').fill, variable('--accent-color')];
      document.head.innerHTML = '';
      return out;
    });
    seen[0].forEach((light, i) => expect(rgb(light)).not.toEqual(rgb(seen[1][i])));
  });

  it.each(MODES)('in %s mode greys out a disabled primary button alike, by attribute or by class', (mode) => {
    const { css } = setup(mode);
    const [native, byClass] = [css('native'), css('byclass')];
    expect([byClass.backgroundColor, byClass.color, byClass.cursor]).toEqual([native.backgroundColor, native.color, native.cursor]);
    expect(native.cursor).toBe('not-allowed');
    for (const colour of [native.backgroundColor, native.color]) {
      const [r, g, b] = rgb(colour);
      expect([g, b]).toEqual([r, r]);  // grey, whatever the button's own colour
    }
  });

  // Icons and faint text are beyond what the end-to-end axe run measures
  // (it checks text only), so the palette's pairs are checked here.
  it.each(MODES.flatMap((mode) => [
    [mode, '--positive-color', 3],
    [mode, '--negative-color', 3],
    [mode, '--faint-text-color', 4.5],
    [mode, '--focus-color', 3],
  ] as const))('in %s mode %s reaches %d:1 on the theme and accent backgrounds', (mode, name, min) => {
    const { css, variable } = setup(mode);
    expect(contrast(variable(name), css('panel').backgroundColor)).toBeGreaterThanOrEqual(min);
    expect(contrast(variable(name), variable('--accent-color'))).toBeGreaterThanOrEqual(min);
  });
});
