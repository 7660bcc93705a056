import { defineConfig } from 'vitest/config';

// End-to-end: the real app under Xvfb, driven through WebKitWebDriver.
// Runs only inside a private network namespace (tests/e2e/suite).
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ['**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    pool: 'forks',
  },
});
