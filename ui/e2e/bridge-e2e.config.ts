import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

// The bridge in the real app (test build) under WebKitWebDriver; run by
// tests/bridge/suite inside a private network namespace.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    include: ['bridge.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    pool: 'forks',
  },
});
