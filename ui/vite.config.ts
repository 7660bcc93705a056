import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';
import { quasar, transformAssetUrls } from '@quasar/vite-plugin';
import { fileURLToPath } from 'node:url';

// The first paint sets text in Lato regular and bold (latin): fetch both with
// the page shell instead of when layout first meets them, so text is not held
// invisible behind a late font fetch. The other faces load when used.
const FIRST_PAINT_FONTS = /^assets\/lato-latin-(400|700)-normal-[\w-]+\.woff2$/;

function preloadFirstPaintFonts(): Plugin {
  return {
    name: 'hm-preload-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const fonts = Object.keys(ctx.bundle ?? {}).filter((f) => FIRST_PAINT_FONTS.test(f)).sort();
        return fonts.map((f) => ({
          tag: 'link',
          // A font is always fetched in CORS mode: without crossorigin the preload is not reused.
          attrs: { rel: 'preload', href: `/${f}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head' as const,
        }));
      },
    },
  };
}

// The output folder is chosen by the native build (UI_OUT_DIR); the files are
// embedded into the executable, so nothing may be loaded from elsewhere.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  plugins: [
    vue({ template: { transformAssetUrls } }),
    quasar(),
    preloadFirstPaintFonts(),
  ],
  build: {
    outDir: process.env.UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // Every view's styles go with the page shell's stylesheet: a view's chunk
    // then brings no stylesheet of its own that the router would have to fetch
    // and wait for before the view can run (a few KB more in the first sheet).
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names.includes('style.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    // Framed device pages must not be fetched from the network during tests.
    environmentOptions: {
      happyDOM: {
        settings: {
          navigation: { disableChildFrameNavigation: true, disableChildPageNavigation: true },
        },
      },
    },
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**', 'e2e/**'],
  },
});
