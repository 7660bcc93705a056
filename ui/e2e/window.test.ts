import { beforeAll, describe, expect, it } from 'vitest';
import { By, until } from 'selenium-webdriver';
import { AppSession, insideNamespace, waitFor } from './harness';
import { appSuiteHooks } from './views';

describe.runIf(insideNamespace())('main window and frame', () => {
  const app = new AppSession();
  beforeAll(async () => {
    await app.start({ level: 'debug' });
  });
  appSuiteHooks('window', app);

  // The window's sizes (created at 800 x 600, then 1280 x 800) are checked on
  // the real executable by tests/app, which sees them from the X server.
  it('opens on the app origin', async () => {
    expect(await app.driver.getCurrentUrl()).toMatch(/^http:\/\/localhost:\d+\//);
    expect(app.appOutput).toContain('Parsed log level: Debug\n');
  });

  it('logs "App Started" into the log file with a target from the page', async () => {
    const line = await waitFor('App Started in the log file', () =>
      app.logText().split('\n').find((l) => l.endsWith('[INFO] App Started')),
    );
    // the target is the page's calling function, without script positions
    expect(line).toMatch(/^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]@:/]+\]\[INFO\] App Started$/);
  });

  it('shows the not-found page for an unknown route, and "Go Home" returns to the control page', async () => {
    const base = (await app.driver.getCurrentUrl()).split('#')[0];
    await app.driver.get(`${base}#/no/such/page`);
    const code = await app.driver.wait(until.elementLocated(By.xpath("//*[text()='404']")), 10_000);
    expect(await code.isDisplayed()).toBe(true);
    expect(await app.driver.findElement(By.xpath("//*[text()='Oops. Nothing here...']")).isDisplayed()).toBe(true);
    await app.driver.findElement(By.xpath("//*[normalize-space(text())='Go Home']")).click();
    await waitFor('the control page', async () => (await app.driver.getCurrentUrl()).endsWith('#/control'));
    await app.driver.wait(until.elementLocated(By.xpath("//*[text()='Search for device']|//input")), 10_000);
  });
});
