import { describe, expect, it } from 'vitest';
import { blockNamer, trimToolkitCss } from './trimToolkitCss';

// Built code that renders a button and a checkbox (by component name only),
// and builds touch classes and the textarea block at run time.
const code = `
  const cls = 'q-btn q-btn--flat';
  createComponent({ name: 'QCheckbox' });
  el.classList.add('q-touch-' + dir);
  const f = \`q-\${isTextarea ? 'textarea' : 'input'}\`;
`;
const used = blockNamer(code);

describe('which toolkit blocks built code can show', () => {
  it.each([
    ['q-btn', true], // literal
    ['q-checkbox', true], // component name
    ['q-touch-x', true], // prefix completed at run time
    ['q-textarea', true], // built from parts
    ['q-slider', false],
    ['q-btn-group', false], // a longer block is not its prefix's
    ['q-tree', false],
  ])('%s: %s', (block, expected) => {
    expect(used(block)).toBe(expected);
  });
});

describe('trimming the stylesheet', () => {
  it.each([
    ['keeps rules of used blocks and plain rules', '.q-btn--flat{a:1}.row{b:2}body.desktop{c:3}', '.q-btn--flat{a:1}.row{b:2}body.desktop{c:3}'],
    ['drops a rule of an unused block', '.q-slider__track{a:1}.q-btn{b:2}', '.q-btn{b:2}'],
    ['drops a selector that also needs an unused block', '.q-btn-group>.q-btn{a:1}', ''],
    ['keeps the used selectors of a list', '.q-slider,.q-btn:not(.x,.y),.q-tree{a:1}', '.q-btn:not(.x,.y){a:1}'],
    ['empties and drops a media block', '@media (max-width:600px){.q-slider{a:1}}.q-btn{b:2}', '.q-btn{b:2}'],
    ['trims inside a media block', '@media print{.q-slider{a:1}.q-btn{b:2}}', '@media print{.q-btn{b:2}}'],
    ['leaves keyframes and font faces alone', '@keyframes q-slider{0%{a:1}}@font-face{src:url(x.woff2)}', '@keyframes q-slider{0%{a:1}}@font-face{src:url(x.woff2)}'],
    ['is not fooled by braces in strings and urls', '.q-btn:after{content:"}{"}.q-slider{background:url(data:a{b})}.q-btn{c:1}', '.q-btn:after{content:"}{"}.q-btn{c:1}'],
    ['keeps statements', '@charset "utf-8";.q-slider{a:1}', '@charset "utf-8";'],
  ])('%s', (_what, css, expected) => {
    expect(trimToolkitCss(css, used)).toBe(expected);
  });
});
