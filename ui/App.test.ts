import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, type Router } from 'vue-router';
import App from './App.vue';
import { createAppRouter } from './router';
import { forwardLog, stripAnsi } from './composables/windowSetup';
import { installRecordingHost, quasarPlugin, setupStore, type RecordingHost } from './testing/viewFixtures';

describe('log forwarding', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [1, 'log'],
    [2, 'debug'],
    [3, 'info'],
    [4, 'warn'],
    [5, 'error'],
  ] as const)('prints level %i with console.%s', (level, fn) => {
    const spies = Object.fromEntries(
      (['log', 'debug', 'info', 'warn', 'error'] as const).map((f) => [f, vi.spyOn(console, f).mockImplementation(() => undefined)]),
    );
    forwardLog({ level, message: '\u001b[31mfailed\u001b[0m' });
    for (const [name, spy] of Object.entries(spies)) {
      if (name === fn) expect(spy).toHaveBeenCalledWith('failed');
      else expect(spy).not.toHaveBeenCalled();
    }
  });

  it.each([0, 6])('raises for level %i and prints nothing', (level) => {
    const spies = (['log', 'debug', 'info', 'warn', 'error'] as const).map((f) =>
      vi.spyOn(console, f).mockImplementation(() => undefined),
    );
    expect(() => forwardLog({ level, message: 'x' })).toThrow(new Error(`unknown log level ${level}`));
    for (const spy of spies) expect(spy).not.toHaveBeenCalled();
  });

  it.each([
    ['\u001b[1;32mINFO\u001b[0m done', 'INFO done'],
    ['\u009b31mred\u009b0m', 'red'],
    ['\u001b[2K\u001b[?25lcursor', 'cursor'],
    ['\u001b(Bplain', 'plain'],
    ['no escapes [31m here', 'no escapes [31m here'],
  ])('strips escape sequences from %j', (input, output) => {
    expect(stripAnsi(input)).toBe(output);
  });
});

describe('frame and routes', () => {
  let wrapper: VueWrapper | undefined;
  afterEach(() => {
    wrapper?.unmount();
    wrapper = undefined;
    document.documentElement.removeAttribute('data-theme');
  });

  async function start(path: string): Promise<{ router: Router; fake: RecordingHost; store: ReturnType<typeof setupStore>['store'] }> {
    const fake = installRecordingHost();
    const { pinia, store } = setupStore();
    const router = createAppRouter(createMemoryHistory());
    router.push(path);
    await router.isReady();
    wrapper = mount(App, { global: { plugins: [quasarPlugin as never, pinia, router] }, attachTo: document.body });
    await flushPromises();
    await vi.dynamicImportSettled();
    await flushPromises();
    return { router, fake, store };
  }

  it('prepares the window and applies the light theme', async () => {
    const { fake } = await start('/');
    expect(fake.calls.filter((c) => !c.startsWith('log '))).toEqual(['listen log://log', 'setSize 1280x800', 'setMinSize 1280x800']);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.body.classList.contains('body--light')).toBe(true);

    // the subscription forwards native records to the console
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    fake.listeners.get('log://log')!({ payload: { level: 3, message: 'hello' } });
    expect(info).toHaveBeenCalledWith('hello');
    info.mockRestore();
  });

  it('applies the theme before the window is sized', async () => {
    const fake = installRecordingHost();
    let release!: () => void;
    fake.listen = vi.fn(() => new Promise<() => Promise<void>>((r) => (release = () => r(async () => undefined))));
    const { pinia } = setupStore();
    const router = createAppRouter(createMemoryHistory());
    router.push('/');
    await router.isReady();
    wrapper = mount(App, { global: { plugins: [quasarPlugin as never, pinia, router] }, attachTo: document.body });
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(fake.mainWindow.setSize).not.toHaveBeenCalled();
    release();
    await flushPromises();
    expect(fake.mainWindow.setMinSize).toHaveBeenCalledWith(1280, 800);
  });

  it('redirects the root to the control page inside the frame', async () => {
    const { router, fake, store } = await start('/');
    expect(router.currentRoute.value.fullPath).toBe('/control');
    expect(wrapper!.find('.app-header').exists()).toBe(true);
    expect(wrapper!.findAll('.q-tab').map((t) => t.text())).toEqual(['Control', 'Update']);
    expect(fake.calls).toContain('log 3 App Started');
    expect(store.initialize).toHaveBeenCalledTimes(1);
  });

  it('shows the not-found page without the frame, and "Go Home" starts the frame again', async () => {
    const { router, fake, store } = await start('/nothing');
    expect(wrapper!.text()).toContain('404');
    expect(wrapper!.text()).toContain('Oops. Nothing here...');
    expect(wrapper!.find('.app-header').exists()).toBe(false);
    expect(store.initialize).toHaveBeenCalledTimes(0);

    await router.push('/');
    await flushPromises();
    expect(store.initialize).toHaveBeenCalledTimes(1);
    await router.push('/somewhere/else');
    await flushPromises();

    await wrapper!.find('.go-home').trigger('click');
    await flushPromises();
    await vi.dynamicImportSettled();
    await flushPromises();
    expect(router.currentRoute.value.fullPath).toBe('/control');
    expect(wrapper!.find('.app-header').exists()).toBe(true);
    expect(store.initialize).toHaveBeenCalledTimes(2);
    expect(fake.calls.filter((c) => c === 'log 3 App Started')).toHaveLength(2);
  });

  it('keeps the tabs usable when initialisation fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const fake = installRecordingHost();
    const { pinia, store } = setupStore();
    store.initialize = vi.fn(async () => {
      throw new Error('firmware folder missing');
    });
    const router = createAppRouter(createMemoryHistory());
    router.push('/update');
    await router.isReady();
    wrapper = mount(App, { global: { plugins: [quasarPlugin as never, pinia, router] }, attachTo: document.body });
    await flushPromises();
    await vi.dynamicImportSettled();
    await flushPromises();
    expect(error).toHaveBeenCalled();
    expect(fake.calls).toContain('log 3 App Started');
    expect(wrapper.find('.q-tab.disabled').exists()).toBe(false);
    expect(wrapper.text()).toContain('No amps/devices found');
    error.mockRestore();
  });
});
