'use strict';
// Drives the program from the page: policy refusals, a round trip, a refusal, a failure and a
// pushed event, then reports what it saw.
const results = { inlineRan: window.inlineRan === true, violations: [] };
document.addEventListener('securitypolicyviolation', (e) => results.violations.push(e.violatedDirective));
let nextId = 1;
const post = (command, args) => window.webkit.messageHandlers.verdane.postMessage(
  JSON.stringify({ id: nextId++, command, args: args || {} }));
const text = (error) => (error instanceof Error ? error.message : String(error));

window.__verdaneEmit = (name, payload) => {
  results.event = { name, payload };
  document.getElementById('status').textContent = 'event ' + name + ' arrived';
  post('report', results);
};

(async () => {
  document.getElementById('inline-handler').click();
  results.handlerRan = window.handlerRan === true;
  try {
    await fetch('http://127.0.0.1:9/probe');
    results.fetch = 'allowed';
  } catch (error) {
    results.fetch = 'refused';
  }
  try {
    results.echo = await post('echo', { text: 'round trip', n: 7 });
  } catch (error) {
    results.echo = 'failed: ' + text(error);
  }
  try {
    await post('not_on_the_list');
    results.refusal = 'none';
  } catch (error) {
    results.refusal = text(error);
  }
  try {
    await post('failing');
  } catch (error) {
    results.failure = text(error);
  }
  // The program queued an event during "echo"; it arrives once the page says it is ready.
  await post('ready');
})();
