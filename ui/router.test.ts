import { describe, expect, it, vi } from 'vitest';
import { createMemoryHistory, createRouter, START_LOCATION } from 'vue-router';
import { defineComponent } from 'vue';
import { fetchViews } from './router';

// The app's route shape with loaders that only count their calls.
function setup() {
  const view = defineComponent({ render: () => null });
  const load = {
    frame: vi.fn(async () => view),
    control: vi.fn(async () => view),
    update: vi.fn(async () => view),
    notFound: vi.fn(async () => view),
  };
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      {
        path: '/',
        component: load.frame,
        children: [
          { path: '', redirect: '/control' },
          { path: 'control', component: load.control },
          { path: 'update', component: load.update },
        ],
      },
      { path: '/:catchAll(.*)*', component: load.notFound },
    ],
  });
  return { router, load };
}

describe('fetchViews', () => {
  it.each([
    ['/', ['frame', 'control']],
    ['/update', ['frame', 'update']],
    ['/nothing', ['notFound']],
  ])('fetches what %s shows, through its redirect, without navigating', (path, wanted) => {
    const { router, load } = setup();
    fetchViews(router, path);
    const called = Object.entries(load).filter(([, fn]) => fn.mock.calls.length > 0).map(([name]) => name);
    expect(called).toEqual(wanted);
    expect(router.currentRoute.value).toBe(START_LOCATION);
  });

  it('leaves a view that is already loaded alone', async () => {
    const { router, load } = setup();
    await router.push('/control');
    load.frame.mockClear();
    load.control.mockClear();
    fetchViews(router, '/control');
    expect(load.frame).not.toHaveBeenCalled();
    expect(load.control).not.toHaveBeenCalled();
  });
});
