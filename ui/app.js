'use strict';
const post = (command, args) => window.webkit.messageHandlers.verdane.postMessage(
  JSON.stringify({ id: 1, command, args: args || {} }));
post('installer_build_identity').then((text) => { document.getElementById('build-info').textContent = text; });
