import { createApp } from 'vue';
import { createPinia } from 'pinia';
import { Dark, Quasar } from 'quasar';

import '@quasar/extras/roboto-font/roboto-font.css';
import '@quasar/extras/material-icons/material-icons.css';
import 'quasar/dist/quasar.css';
import './css/fonts.css';
import './css/app.css';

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
