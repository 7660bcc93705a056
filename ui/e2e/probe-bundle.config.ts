// Bundles the client library alone as one script (window.HmBridge), for the
// real-window transport test in tests/bridge.
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  logLevel: 'warn',
  build: {
    outDir: process.env.HM_BRIDGE_BUNDLE_DIR ?? 'dist-bridge',
    emptyOutDir: true,
    minify: false,
    lib: {
      entry: fileURLToPath(new URL('../bridge/index.ts', import.meta.url)),
      formats: ['iife'],
      name: 'HmBridge',
      fileName: () => 'hm-bridge.js',
    },
  },
});
