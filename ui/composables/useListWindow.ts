// Windowing of long lists of equally tall items: only the items in and near
// the view are rendered.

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
