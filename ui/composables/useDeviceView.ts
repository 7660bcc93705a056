// The device page beside the list: watched so that a device that does not
// answer is said to do so, and shown by the host's own device view when it
// has one (kept over the frame's box, out of the way of popups, with the
// keyboard handed on at its edges), else in the page's iframe.
import { computed, nextTick, onBeforeUnmount, onMounted, ref, shallowReactive, watch, type Ref } from 'vue';
import { host, type Host, type UnlistenFn } from '../bridge/host';
import type { DevicePlace } from '../bridge/types';
import { deviceAddress } from '../stores/device';
import { useAppStore } from '../stores/app';

export function useDeviceView() {
  const store = useAppStore();

  // The framed page: named after its device, and watched so that a device
  // that does not answer is said to do so instead of leaving a blank panel.
  const FRAME_TIMEOUT_MS = 10_000;
  const frame = ref<HTMLIFrameElement | null>(null);
  const frameRound = ref(0);
  const frameFailed = ref(false);
  let frameTimer: ReturnType<typeof setTimeout> | undefined;

  const frameTitle = computed(() => {
    const link = store.link;
    if (!link) return 'No device page';
    return store.vendorDevices.find((d) => deviceAddress(d.ip) === link)?.name || link;
  });

  function watchFrame(): void {
    clearTimeout(frameTimer);
    frameFailed.value = false;
    if (!store.link) return;
    frameTimer = setTimeout(() => {
      frameFailed.value = true;
    }, FRAME_TIMEOUT_MS);
  }
  watch(() => store.link, watchFrame, { immediate: true });

  function frameLoaded(): void {
    if (!store.link) return;
    clearTimeout(frameTimer);
    frameFailed.value = false;
  }

  function retryFrame(): void {
    frameRound.value += 1;
    watchFrame();
    void nextTick(() => placeView(true));
  }

  onBeforeUnmount(() => clearTimeout(frameTimer));

  // The host's device view, when it has one; otherwise the iframe above.
  type ViewHost = Host & Required<Pick<Host, 'showDeviceView' | 'hideDeviceView' | 'focusDeviceView'>>;
  function deviceViewHost(): ViewHost | null {
    try {
      const h = host();
      return h.showDeviceView && h.hideDeviceView && h.focusDeviceView ? (h as ViewHost) : null;
    } catch {
      return null;
    }
  }
  const viewHost = deviceViewHost();
  const separateView = viewHost !== null;
  const place = ref<HTMLElement | null>(null);
  let placed = '';  // the last place sent, so that an unchanged one is not sent again
  let placing = 0;
  let alive = true;

  /** Puts the device view over the frame's box, or hides it when there is nothing to show. */
  function placeView(reload = false): void {
    if (!viewHost || !alive) return;
    const el = place.value;
    const link = store.link;
    const r = el?.getBoundingClientRect();
    if (!el || !link || frameFailed.value || !r || r.width <= 2 || r.height <= 2) {
      if (placed !== 'hidden') viewHost.hideDeviceView().catch(() => undefined);
      placed = 'hidden';
      return;
    }
    // inside the 1 px border
    const where: DevicePlace = { url: link, title: frameTitle.value, x: r.left + 1, y: r.top + 1, width: r.width - 2, height: r.height - 2 };
    // The view is drawn above everything of this page: it steps aside (kept
    // loaded) while a menu or dialog would show in its place.
    if (coveredByPopup(where)) where.covered = true;
    const key = JSON.stringify(where);
    if (key === placed && !reload) return;
    placed = key;
    viewHost.showDeviceView({ ...where, reload }).catch(() => {
      placed = '';
    });
  }
  function coveredByPopup(box: { x: number; y: number; width: number; height: number }): boolean {
    for (const p of shownPopups) {
      if (p.wholeWindow) return true;
      const r = p.popup.value?.contentEl?.getBoundingClientRect();
      if (r && r.width > 0 && r.height > 0 && r.left < box.x + box.width && r.right > box.x &&
          r.top < box.y + box.height && r.bottom > box.y) return true;
    }
    return false;
  }
  // Popups come, move into place and go: the view follows.
  const moves = new MutationObserver(() => schedulePlace());

  function schedulePlace(): void {
    cancelAnimationFrame(placing);
    placing = requestAnimationFrame(() => placeView());
  }

  let resizes: ResizeObserver | undefined;
  const unlisten: Promise<UnlistenFn>[] = [];
  if (viewHost) {
    watch([() => store.link, frameFailed, frameTitle], () => void nextTick(() => placeView()));
    watch(place, (el, old) => {
      if (old) resizes?.unobserve(old);
      if (el) resizes?.observe(el);
      schedulePlace();
    });
    // A popup's content is made after it says it shows, and placed after that.
    watch(() => [...shownPopups].map((p) => p.popup.value?.contentEl), (els) => {
      moves.disconnect();
      for (const el of els) if (el) moves.observe(el, { attributes: true, attributeFilter: ['style', 'class'] });
      schedulePlace();
    });
    onMounted(() => {
      resizes = new ResizeObserver(schedulePlace);
      if (place.value) resizes.observe(place.value);
      window.addEventListener('resize', schedulePlace);
      unlisten.push(viewHost.listen<{ url: string }>('device-view://loaded', (e) => {
        if (e.payload.url === store.link) frameLoaded();
      }));
      unlisten.push(viewHost.listen<{ forward: boolean }>('device-view://focus-out', (e) => leaveDeviceView(e.payload.forward)));
      placeView();
    });
    onBeforeUnmount(() => {
      alive = false;
      cancelAnimationFrame(placing);
      resizes?.disconnect();
      moves.disconnect();
      window.removeEventListener('resize', schedulePlace);
      for (const u of unlisten) void u.then((f) => f()).catch(() => undefined);
      viewHost.hideDeviceView().catch(() => undefined);
    });
  }

  // Tab onto the frame's box goes on into the device page. A focus that comes
  // back with the window (the keyboard leaving the device page) does not.
  function enterDeviceView(e: FocusEvent): void {
    const from = e.relatedTarget;
    if (!(from instanceof Node) || !place.value) return;
    // Shift+Tab from an element after the frame enters at the device page's last control.
    const forward = !(place.value.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING);
    viewHost?.focusDeviceView(forward).catch(() => undefined);
  }

  const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
    'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  // The keyboard left the device page: on to the element after the frame, or
  // back to the one before it, as it would from a framed page.
  function leaveDeviceView(forward: boolean): void {
    const box = place.value;
    if (!box) return;
    const all = [...document.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
      (el) => el === box || (el.tabIndex >= 0 && el.getClientRects().length > 0),
    );
    const at = all.indexOf(box);
    const next = forward ? all[at + 1] ?? all.find((el) => el !== box) : all[at - 1];
    (next ?? box).focus();
  }

  return { frame, frameRound, frameFailed, frameTitle, frameLoaded, retryFrame, separateView, place, enterDeviceView };
}

/** A menu's or dialog's public face: the element it draws, once it does. */
type PopupRef = Ref<{ readonly contentEl?: Element | null } | null>;
type ShownPopup = { popup: PopupRef; wholeWindow: boolean };
// The popups shown now, app-wide: the device view is drawn above the whole
// page, so it steps aside for any of them that would show in its place.
const shownPopups = shallowReactive(new Set<ShownPopup>());

/**
 * For a menu or dialog (by its template ref): handlers for its before-show
 * and hide events, so that the native device view steps aside while it shows.
 * A dialog with a backdrop covers the whole window.
 */
export function usePopupCover(popup: PopupRef, { wholeWindow = false } = {}) {
  const entry: ShownPopup = { popup, wholeWindow };
  const hidden = (): void => void shownPopups.delete(entry);
  onBeforeUnmount(hidden);
  return { shown: (): void => void shownPopups.add(entry), hidden };
}
