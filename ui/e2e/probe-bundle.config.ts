// Bundles the client library alone as one script (window.HmBridge), for the
// real-window transport test in tests/bridge. HM_BUNDLE_ENTRY and HM_BUNDLE_NAME
// bundle another page-side module the same way (the firmware benchmark's writer).
import { defineConfig } from 'vite';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const entry = process.env.HM_BUNDLE_ENTRY;
const name = process.env.HM_BUNDLE_NAME ?? 'HmBridge';

export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  logLevel: 'warn',
  build: {
    outDir: process.env.HM_BRIDGE_BUNDLE_DIR ?? 'dist-bridge',
    emptyOutDir: true,
    minify: false,
    lib: {
      entry: entry ? resolve(entry) : fileURLToPath(new URL('../bridge/index.ts', import.meta.url)),
      formats: ['iife'],
      name,
      fileName: () => (entry ? `${name}.js` : 'hm-bridge.js'),
    },
  },
});
