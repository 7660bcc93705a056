// Browse start to the first card on screen, in the real app under
// WebKitWebDriver: per run a fresh fleet of 300 simulated devices (announce
// only), left alone for 2 s, then the app. The page marks its browse start
// ("hm-browse-start", where it logs "Starting MDNS browse") and the frame
// after its first device card was painted ("hm-first-card"); the figure is
// the time between the two, read from the page afterwards, so the driver's
// own start-up takes no part in it.
import { AppSession, Fleet, REPS, figure, requireNamespace, waitFor, writeResults } from '../lib/session.mjs';

const COUNT = 300;
requireNamespace();

const description = {
  serve: false,
  generate: {
    count: COUNT, name: 'Amp {i}', id: 'amp-{i}', host: 'amp-{i}.local.', ipv4: '127.0.1.1', port: 8080, start: 1,
    txt: { serial: 'SN{i}', vendor_id: '1', software_id: '13', firmware_version: '1.0.0' },
  },
};

const marks = `const at = (n) => performance.getEntriesByName(n)[0]?.startTime;
  return { browse: at('hm-browse-start'), card: at('hm-first-card') };`;

const firstMs = [];
for (let i = 0; i < REPS; i++) {
  const fleet = new Fleet();
  const app = new AppSession();
  try {
    await fleet.start(description);
    await new Promise((r) => setTimeout(r, 2000)); // the fleet's own announcements are over
    await app.start();
    let m = {};
    await waitFor('the first card', async () => {
      m = await app.driver.executeScript(marks).catch(() => ({}));
      return m.browse != null && m.card != null;
    }, 60_000);
    firstMs.push(m.card - m.browse);
    console.log(`  run ${i + 1}: ${firstMs.at(-1).toFixed(1)} ms`);
  } finally {
    await app.stop();
    await fleet.stop();
  }
}

writeResults('firstcard', [
  figure('4k', 'Discovery: browse start to the first card on screen', 'ms',
    'the page\'s browse start until the frame after its first device card was painted, fresh fleet of 300', {
      app: firstMs, target: '<= 300 ms',
    }),
], `The real app (automation build, WebKitWebDriver) on a fresh fleet of ${COUNT} simulated devices (tests/fleet, ` +
  'announce only, on loopback), started 2 s after the fleet. Timed in the page between its mark at the browse ' +
  'start (where it logs "Starting MDNS browse") and its mark after the frame that painted the first device card.');
