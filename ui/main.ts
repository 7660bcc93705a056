import { createApp } from 'vue';
import { createPinia } from 'pinia';
import { Dark, Quasar } from 'quasar';

import '@quasar/extras/roboto-font/roboto-font.css';
import '@quasar/extras/material-icons/material-icons.css';
import 'quasar/dist/quasar.css';
import './css/fonts.css';
import './css/app.css';

import { host } from './bridge/host';
import { installBridgeHost } from './bridge/index';
import App from './App.vue';
import { createAppRouter } from './router';

// Marks for bench/startup/timeline.mjs: where the start-up time goes.
performance.mark('hm-entry');
installBridgeHost();

const app = createApp(App);
app.use(Quasar, { plugins: { Dark } });
app.use(createPinia());
app.use(createAppRouter());
app.mount('#q-app');
performance.mark('hm-mounted');

// File › Export Device List… and Help › Save Diagnostics…: the host asks the
// page, which holds the devices; the code that answers loads when asked.
for (const event of ['menu://export-device-list', 'menu://save-diagnostics']) {
  host()
    .listen(event, () => void import('./stores/support').then((s) => s.answerSupportRequest(event)))
    .catch((e: unknown) => console.error(`cannot listen to ${event}:`, e));
}
// View › Rescan: looks again, as the panel's button does.
host()
  .listen('menu://rescan', () => void import('./stores/discovery').then((s) => s.useDiscoveryStore().rescan()))
  .catch((e: unknown) => console.error('cannot listen to menu://rescan:', e));
