import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defineComponent, h, nextTick, reactive } from 'vue';
import { mount, type VueWrapper } from '@vue/test-utils';
import VirtualList from './VirtualList.vue';
import { WINDOW_OVERSCAN, WINDOW_UNMEASURED } from '../composables/useListWindow';

// The test DOM has no layout: the scroller is 300 px high, every item 50 px,
// and the list starts 100 px below the top of the scrolled content.
const VIEW = 300;
const ITEM = 50;
const LIST_TOP = 100;

const saved = new Map<string, PropertyDescriptor | undefined>();
function stub(name: string, descriptor: PropertyDescriptor): void {
  if (!saved.has(name)) saved.set(name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
  Object.defineProperty(HTMLElement.prototype, name, { configurable: true, ...descriptor });
}

let wrapper: VueWrapper | undefined;
beforeEach(() => {
  stub('clientHeight', { get(this: HTMLElement) { return this.id === 'scroller' ? VIEW : 0; } });
  stub('offsetHeight', { get(this: HTMLElement) { return this.classList.contains('item') ? ITEM : 0; } });
  stub('getBoundingClientRect', {
    value(this: HTMLElement) {
      const scroller = document.getElementById('scroller')!;
      const top = this.classList.contains('virtual-list') ? LIST_TOP - scroller.scrollTop : 0;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top } as DOMRect;
    },
  });
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  for (const [name, d] of saved) {
    if (d) Object.defineProperty(HTMLElement.prototype, name, d);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  }
  saved.clear();
});

function render(items: number[]) {
  const Host = defineComponent({
    setup: () => () =>
      h('div', { id: 'scroller' }, [
        h(VirtualList<number>, { items, itemKey: (n: number) => n, scrollTarget: '#scroller', itemSize: 40 }, {
          default: ({ item, index }: { item: number; index: number }) =>
            h('div', { class: 'item', 'data-index': index }, `item ${item}`),
        }),
      ]),
  });
  wrapper = mount(Host, { attachTo: document.body });
  return wrapper;
}

function shown(w: VueWrapper): string[] {
  return w.findAll('.item').map((e) => e.text());
}

/** Lets the list measure, as it does in the frame after a render. */
async function settle() {
  await new Promise((r) => requestAnimationFrame(r));
  await nextTick();
}

async function scrollTo(w: VueWrapper, top: number) {
  const scroller = w.find('#scroller').element as HTMLElement;
  scroller.scrollTop = top;
  scroller.dispatchEvent(new Event('scroll'));
  await nextTick();
}

describe('VirtualList', () => {
  it('renders the items in and near the view and keeps the space of the others', async () => {
    const w = render(Array.from({ length: 1000 }, (_, i) => i));
    await settle();
    // the view (six items from 100 px down) and a margin of items after it
    const end = -2 + 6 + 1 + WINDOW_OVERSCAN;
    expect(shown(w)).toEqual(Array.from({ length: end }, (_, i) => `item ${i}`));
    const list = w.find('.virtual-list').element as HTMLElement;
    expect(list.style.paddingTop).toBe('0px');
    expect(list.style.paddingBottom).toBe(`${(1000 - end) * ITEM}px`);

    // 5000 px down, item 98 is at the top of the view
    await scrollTo(w, 5000);
    const from = 98 - WINDOW_OVERSCAN;
    const to = 98 + 6 + 1 + WINDOW_OVERSCAN;
    const names = shown(w);
    expect(names[0]).toBe(`item ${from}`);
    expect(names).toContain('item 98');
    expect(names).toContain('item 104');
    expect(names.at(-1)).toBe(`item ${to - 1}`);
    expect(w.findAll('.item').map((e) => e.attributes('data-index'))[0]).toBe(String(from));
    expect(list.style.paddingTop).toBe(`${from * ITEM}px`);
    expect(list.style.paddingBottom).toBe(`${(1000 - to) * ITEM}px`);
  });

  it('shows an item added at the end while the end is in view, in the same render', async () => {
    const items = reactive(Array.from({ length: 1000 }, (_, i) => i));
    const w = render(items);
    await settle();
    await scrollTo(w, LIST_TOP + 1000 * ITEM - VIEW);
    expect(shown(w).at(-1)).toBe('item 999');
    items.push(1000);
    await nextTick();
    expect(shown(w).at(-1)).toBe('item 1000');
  });

  it('renders a first part before any layout exists', () => {
    stub('clientHeight', { get: () => 0 });
    const w = render(Array.from({ length: 100 }, (_, i) => i));
    expect(shown(w)).toHaveLength(WINDOW_UNMEASURED);
  });
});
