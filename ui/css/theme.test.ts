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
