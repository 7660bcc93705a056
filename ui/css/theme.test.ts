import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const themeCss = readFileSync(join(__dirname, 'app.css'), 'utf8');

// The theme's mode-dependent rules, checked on real elements.
describe('theme', () => {
  afterEach(() => {
    document.head.innerHTML = '';
    document.body.innerHTML = '';
    document.body.className = '';
    document.documentElement.removeAttribute('data-theme');
  });

  function setup(mode: 'light' | 'dark') {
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
    return css;
  }

  it('follows the light mode', () => {
    const css = setup('light');
    expect(css('panel').backgroundColor).toMatch(/#fff|rgb\(255, 255, 255\)|white/);
    expect(css('icon').fill).toMatch(/#18181d|rgb\(24, 24, 29\)/);
    expect(css('box').border).toContain('1px solid');
    expect(getComputedStyle(document.documentElement).getPropertyValue('--accent-color').trim()).toBe('#f4f4f4');
  });

  it('follows the dark mode', () => {
    const css = setup('dark');
    expect(css('panel').backgroundColor).toMatch(/#18181d|rgb\(24, 24, 29\)/);
    expect(css('icon').fill).toMatch(/#fff|rgb\(255, 255, 255\)|white/);
    expect(getComputedStyle(document.documentElement).getPropertyValue('--accent-color').trim()).toBe('#3b3b3b');
  });

  it('greys out a disabled primary button either way', () => {
    const css = setup('light');
    for (const id of ['native', 'byclass']) {
      expect(css(id).backgroundColor).toMatch(/#999|rgb\(153, 153, 153\)/);
      expect(css(id).color).toMatch(/#666|rgb\(102, 102, 102\)/);
    }
  });
});

// Icons and faint text are beyond what the end-to-end axe run measures
// (it checks text only), so the light palette's pairs are checked here.
describe('light palette contrast', () => {
  const lightBlock = themeCss.slice(themeCss.indexOf(':root,'), themeCss.indexOf("[data-theme='dark']"));
  const colour = (name: string) => {
    const m = new RegExp(`${name}:\\s*(#[0-9a-f]{6})`, 'i').exec(lightBlock);
    if (!m) throw new Error(`${name} not found`);
    return m[1];
  };
  const luminance = (hex: string) => {
    const [r, g, b] = [1, 3, 5].map((i) => {
      const c = parseInt(hex.slice(i, i + 2), 16) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a: string, b: string) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const WHITE = '#ffffff';
  const ACCENT = '#f4f4f4';

  it.each([
    ['--positive-color', 3],
    ['--negative-color', 3],
    ['--faint-text-color', 4.5],
    ['--focus-color', 3],
  ])('%s reaches %d:1 on the theme and accent backgrounds', (name, min) => {
    expect(ratio(colour(name), WHITE)).toBeGreaterThanOrEqual(min);
    expect(ratio(colour(name), ACCENT)).toBeGreaterThanOrEqual(min);
  });
});
