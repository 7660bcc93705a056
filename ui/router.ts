import { createRouter, createWebHashHistory, type Router, type RouterHistory, type RouteRecordRaw } from 'vue-router';

// Each view is its own chunk, fetched the first time its route is shown.
export const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: () => import('./layouts/MainLayout.vue'),
    children: [
      { path: '', redirect: '/control' },
      { path: 'control', component: () => import('./pages/ControlPage.vue') },
      { path: 'update', component: () => import('./pages/UpdatePage.vue') },
    ],
  },
  { path: '/:catchAll(.*)*', component: () => import('./pages/ErrorNotFound.vue') },
];

/** The route lives in the address fragment, so the UI server only ever sees "/". */
export function createAppRouter(history: RouterHistory = createWebHashHistory('/')) {
  return createRouter({
    history,
    routes,
    scrollBehavior: () => ({ left: 0, top: 0 }),
  });
}

/**
 * Starts fetching the views that path shows (through its redirects) without
 * navigating: at start-up their files then load while the toolkit installs and
 * the root view mounts, instead of only once the first navigation asks.
 */
export function fetchViews(router: Router, path: string): void {
  let target = router.resolve(path);
  for (let hop = 0; hop < 10; hop++) {
    const redirect = target.matched.at(-1)?.redirect;
    if (typeof redirect !== 'string') break;
    target = router.resolve(redirect);
  }
  for (const record of target.matched) {
    const view: unknown = record.components?.default;
    // A view not loaded yet is its loader (the router's own test); the router's
    // call later gets the same module.
    if (typeof view === 'function' && !('displayName' in view) && !('props' in view) && !('__vccOpts' in view)) {
      void (view as () => Promise<unknown>)().catch(() => undefined);
    }
  }
}
