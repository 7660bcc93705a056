// Entry file; the views replace this placeholder.
const app = document.getElementById('q-app');
if (app) app.textContent = 'Heliomark Control Center';
