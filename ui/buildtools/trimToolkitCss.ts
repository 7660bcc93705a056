// The toolkit's stylesheet styles every one of its components, most of which
// this app never renders; the page would parse them and keep them in memory at
// every start. A toolkit class (`q-<block>`, `q-<block>__elem`,
// `q-<block>--mod`) can only ever appear on the page if the built code names
// its block: literally, by its component's name, or by a prefix that code
// completes at run time (`'q-touch-' + dir`). Selectors that need a block the
// code never names are dropped; everything else is kept byte for byte.

/** Blocks that code builds from parts no prefix shows (`q-${textarea ? 'textarea' : 'input'}`). */
const BUILT_BLOCKS = ['q-textarea'];

const CLASS = /\.(q-[A-Za-z0-9_-]+)/g;

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function componentName(block: string): string {
  return 'Q' + block.slice(2).split('-').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join('');
}

/** Says whether a toolkit block may appear on the page, judged from the built code. */
export function blockNamer(code: string): (block: string) => boolean {
  const memo = new Map<string, boolean>();
  return (block) => {
    let used = memo.get(block);
    if (used === undefined) {
      used = BUILT_BLOCKS.includes(block) || code.includes(block) || code.includes(componentName(block));
      // 'q-touch-' + dir, `q-gutter-${size}`: a prefix that ends a string or opens a substitution.
      for (let i = block.indexOf('-', 2); !used && i > 0; i = block.indexOf('-', i + 1)) {
        const prefix = escapeRe(block.slice(0, i + 1));
        used = new RegExp(`${prefix}(?:['"\`]|\\$\\{)`).test(code);
      }
      memo.set(block, used);
    }
    return used;
  };
}

interface Item {
  prelude: string;
  body: string | null; // null: a statement ending in ';' (or trailing text)
}

/** Splits CSS text into its top-level rules, minding strings, comments and parentheses. */
function items(css: string): Item[] {
  const out: Item[] = [];
  let start = 0;
  let depth = 0;
  let parens = 0;
  let open = -1;
  for (let i = 0; i < css.length; i++) {
    const c = css[i];
    if (c === '"' || c === "'") {
      const end = css.indexOf(c, i + 1);
      i = end < 0 ? css.length : end;
    } else if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      i = end < 0 ? css.length : end + 1;
    } else if (c === '(') parens++;
    else if (c === ')') parens = Math.max(0, parens - 1);
    else if (parens > 0) continue;
    else if (c === '{') {
      if (depth++ === 0) open = i;
    } else if (c === '}') {
      if (depth > 0 && --depth === 0) {
        out.push({ prelude: css.slice(start, open), body: css.slice(open + 1, i) });
        start = i + 1;
      }
    } else if (c === ';' && depth === 0) {
      out.push({ prelude: css.slice(start, i + 1), body: null });
      start = i + 1;
    }
  }
  if (start < css.length) out.push({ prelude: css.slice(start), body: null });
  return out;
}

/** Splits a selector list at its top-level commas. */
function selectors(prelude: string): string[] {
  const out: string[] = [];
  let parens = 0;
  let start = 0;
  for (let i = 0; i < prelude.length; i++) {
    const c = prelude[i];
    if (c === '(' || c === '[') parens++;
    else if (c === ')' || c === ']') parens--;
    else if (c === ',' && parens === 0) {
      out.push(prelude.slice(start, i));
      start = i + 1;
    }
  }
  out.push(prelude.slice(start));
  return out;
}

function selectorUsed(selector: string, used: (block: string) => boolean): boolean {
  for (const m of selector.matchAll(CLASS)) {
    if (!used(m[1].replace(/(__|--).*$/, ''))) return false;
  }
  return true;
}

/** Drops the rules and selectors of toolkit blocks that `used` says never appear. */
export function trimToolkitCss(css: string, used: (block: string) => boolean): string {
  let out = '';
  for (const it of items(css)) {
    if (it.body === null) {
      out += it.prelude;
      continue;
    }
    const head = it.prelude.trim();
    if (/^@(media|supports|layer|container)\b/i.test(head)) {
      const inner = trimToolkitCss(it.body, used);
      if (inner.trim()) out += `${it.prelude}{${inner}}`;
    } else if (head.startsWith('@')) {
      out += `${it.prelude}{${it.body}}`; // keyframes, font faces: not selectors
    } else {
      const kept = selectors(it.prelude).filter((s) => selectorUsed(s, used));
      if (kept.length) out += `${kept.join(',')}{${it.body}}`;
    }
  }
  return out;
}
