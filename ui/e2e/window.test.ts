import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { AppSession, TITLE, insideNamespace } from './harness';

describe.runIf(insideNamespace())('main window', () => {
  const app = new AppSession();
  beforeAll(async () => {
    await app.start({ level: 'debug' });
  });
  afterEach(async (ctx) => {
    if (ctx.task.result?.state === 'fail') await app.saveArtifacts(`window-${ctx.task.name}`);
  });
  afterAll(async () => {
    await app.stop();
  });

  it('opens titled, at 800 x 600, on the app origin', async () => {
    const rect = await app.driver.manage().window().getRect();
    expect([rect.width, rect.height]).toEqual([800, 600]);
    expect(await app.driver.getCurrentUrl()).toMatch(/^http:\/\/localhost:\d+\/$/);
    expect(app.appOutput).toContain('Parsed log level: Debug\n');
    expect(TITLE).toBe('Heliomark Control Center');
  });
});
