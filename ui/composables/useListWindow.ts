// Windowing of long lists of equally tall items: only the items in and near
// the view are rendered.
import { computed, onBeforeUnmount, onMounted, onUpdated, reactive } from 'vue';

/** The items a windowed list renders: [from, to). */
export interface ListWindow {
  from: number;
  to: number;
}

/** Items rendered beyond each edge of the view. */
export const WINDOW_OVERSCAN = 5;
/** Items rendered while nothing can be measured (no layout yet). */
export const WINDOW_UNMEASURED = 30;

/**
 * The items of a list of equally tall items that are in or near the view.
 * `listTop` is where the list starts in the scrolled content. The previous
 * window is handed back while it still fits, so scrolling within it renders nothing.
 */
export function listWindow(
  count: number,
  view: { scrollTop: number; height: number; listTop: number; itemHeight: number },
  previous?: ListWindow,
): ListWindow {
  let from = 0;
  let to = Math.min(count, WINDOW_UNMEASURED);
  if (view.height > 0 && view.itemHeight > 0) {
    const first = Math.floor((view.scrollTop - view.listTop) / view.itemHeight);
    from = Math.min(count, Math.max(0, first - WINDOW_OVERSCAN));
    to = Math.min(count, Math.max(from, first + Math.ceil(view.height / view.itemHeight) + 1 + WINDOW_OVERSCAN));
  }
  return previous && previous.from === from && previous.to === to ? previous : { from, to };
}

/** What the window is computed from; the list's owner measures it. */
export interface ListView {
  /** Scroll position of the scrolling element. */
  scrollTop: number;
  /** Height of the scrolling element's view. */
  height: number;
  /** Where the list starts in the scrolled content. */
  listTop: number;
  /** Height of one item, gap included. */
  itemHeight: number;
}

/**
 * The rendered part of a windowed list: `items` gives the whole list, `measure`
 * reads the layout into `view`. The window follows the data in the same render;
 * sizes are measured in the frame after a render (measureSoon), so a change is
 * painted first and the measure finds the layout already done.
 */
export function useListWindow<T>(items: () => readonly T[], firstItemHeight: number, measure: () => void) {
  const view = reactive<ListView>({ scrollTop: 0, height: 0, listTop: 0, itemHeight: firstItemHeight });
  // The same window object while scrolling within it, so nothing renders again.
  const range = computed<ListWindow>((previous) => listWindow(items().length, view, previous));
  const shown = computed(() => items().slice(range.value.from, range.value.to));
  /** The space of the items above and below the rendered ones. */
  const spaceBefore = computed(() => range.value.from * view.itemHeight);
  const spaceAfter = computed(() => (items().length - range.value.to) * view.itemHeight);

  let pending = 0;
  function measureSoon(): void {
    if (pending !== 0) return;
    pending = requestAnimationFrame(() => {
      pending = 0;
      measure();
    });
  }

  onMounted(measureSoon);
  onUpdated(measureSoon);
  onBeforeUnmount(() => {
    if (pending !== 0) cancelAnimationFrame(pending);
    pending = 0;
  });

  return { view, range, shown, spaceBefore, spaceAfter, measureSoon };
}
