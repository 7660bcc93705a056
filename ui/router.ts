import { createRouter, createWebHashHistory, type RouterHistory, type RouteRecordRaw } from 'vue-router';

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
