'use strict';
// Test harness for the page: a loopback server that serves ui/ under the program's content
// policy, Debian's chromium driven by playwright-core, and a fake command bridge injected before
// the page loads, with scripted answers per command.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIR = path.join(__dirname, '..', '..', 'ui');
const ARTIFACTS = path.join(__dirname, '..', 'artifacts', 'ui');
const SCRIPTS = ['logic.js', 'recovery-review.js', 'app.js'];
const TYPES = {
  'index.html': 'text/html; charset=utf-8',
  'app.js': 'text/javascript; charset=utf-8',
  'logic.js': 'text/javascript; charset=utf-8',
  'recovery-review.js': 'text/javascript; charset=utf-8',
  'styles.css': 'text/css; charset=utf-8',
  'app-icon': 'image/png',
};

// The program's policy, with script-src extended by the digests of the page scripts.
function contentPolicy() {
  const digests = SCRIPTS.map((name) => {
    const hash = crypto.createHash('sha256').update(fs.readFileSync(path.join(UI_DIR, name)));
    return `'sha256-${hash.digest('base64')}'`;
  });
  return [
    "default-src 'self'",
    "base-uri 'none'",
    "object-src 'none'",
    "frame-src 'none'",
    "form-action 'none'",
    `script-src 'self' ${digests.join(' ')}`,
    "style-src 'self'",
    "img-src 'self' data:",
    "connect-src 'none'",
    "font-src 'self'",
  ].join('; ');
}

function startServer() {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname.slice(1)) || 'index.html';
    if (!Object.hasOwn(TYPES, name)) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
      return;
    }
    const headers = { 'content-type': TYPES[name], 'cache-control': 'no-store' };
    if (name === 'index.html') headers['content-security-policy'] = contentPolicy();
    response.writeHead(200, headers);
    response.end(fs.readFileSync(path.join(UI_DIR, name)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, url: `http://127.0.0.1:${server.address().port}/index.html` });
    });
  });
}

async function launchBrowser() {
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: process.env.VD_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !isRoot,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before any of its scripts. Each command's script is a list of outcomes used
// in order (the last one repeats): {answer}, {error: text}, {reject: value} (a non-Error
// rejection) or {hold: name} (settled later through __bridge.settle(name, outcome)).
function installFakeBridge(initial) {
  const script = initial;
  const calls = [];
  const held = {};
  const violations = [];
  const malformed = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective}: ${event.blockedURI}`);
  });
  function outcomeFor(command) {
    const entry = script[command];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }
  function settle(outcome, resolve, reject) {
    if ('error' in outcome) reject(new Error(outcome.error));
    else if ('reject' in outcome) reject(outcome.reject);
    else resolve(outcome.answer === undefined ? null : JSON.parse(JSON.stringify(outcome.answer)));
  }
  window.__bridge = {
    calls,
    violations,
    malformed,
    script,
    set(command, outcomes) {
      script[command] = outcomes;
    },
    settle(name, outcome) {
      const pending = held[name];
      delete held[name];
      pending(outcome);
    },
    isHeld(name) {
      return Object.hasOwn(held, name);
    },
  };
  window.webkit = {
    messageHandlers: {
      verdane: {
        postMessage(text) {
          // The shell accepts exactly one JSON string per call.
          if (typeof text !== 'string') {
            malformed.push(String(text));
            return Promise.reject(new Error('not one JSON string'));
          }
          const message = JSON.parse(text);
          if (typeof message.id !== 'number' || typeof message.command !== 'string' || typeof message.args !== 'object') {
            malformed.push(text.slice(0, 80));
          }
          calls.push(message);
          if (message.command === 'ready') return Promise.resolve(null);
          const outcome = outcomeFor(message.command);
          return new Promise((resolve, reject) => {
            if (!outcome) reject(new Error(`no scripted answer for ${message.command}`));
            else if ('hold' in outcome) held[outcome.hold] = (later) => settle(later, resolve, reject);
            else settle(outcome, resolve, reject);
          });
        },
      },
    },
  };
}

const BASE_SCRIPT = {
  installer_build_identity: [{ answer: `Installer 0.1.0 · ${'0123456789abcdef'.repeat(2)}01234567` }],
  host_power_environment: [{ answer: null }],
};

// Opens the page with the given scripted answers; collects console errors, page errors and
// policy violations, which `assertClean` turns into a failure.
async function openPage(browser, url, script = {}, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1080, height: 820 },
    colorScheme: options.colorScheme || 'light',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(installFakeBridge, { ...BASE_SCRIPT, ...script });
  // A fake clock (timers, performance.now) that the test moves on by itself.
  if (options.clock) await page.clock.install({ time: 0 });
  const response = await page.goto(url);
  await page.waitForFunction(() => {
    const section = document.querySelector('section.stage[data-stage="connect"]');
    return section && !section.hidden;
  });
  return {
    page,
    context,
    problems,
    response,
    calls: () => page.evaluate(() => window.__bridge.calls.filter((c) => c.command !== 'ready')),
    set: (command, outcomes) => page.evaluate(([c, o]) => window.__bridge.set(c, o), [command, outcomes]),
    settle: (name, outcome) => page.evaluate(([n, o]) => window.__bridge.settle(n, o), [name, outcome]),
    waitHeld: (name) => page.waitForFunction((n) => window.__bridge.isHeld(n), name),
    violations: () => page.evaluate(() => window.__bridge.violations),
    // Pushes one event to the page as the shell would.
    emit: (name, payload) => page.evaluate(([n, v]) => window.__verdaneEmit(n, v), [name, payload]),
    async assertClean(assert) {
      const violations = await page.evaluate(() => window.__bridge.violations);
      assert.deepEqual(violations, [], 'content policy violations');
      const malformed = await page.evaluate(() => window.__bridge.malformed.length);
      assert.equal(malformed, 0, 'bridge messages that are not {id, command, args} JSON strings');
      const ids = await page.evaluate(() => window.__bridge.calls.map((c) => c.id));
      assert.equal(new Set(ids).size, ids.length, 'bridge message ids are unique');
      assert.deepEqual(problems, [], 'console errors');
    },
    async screenshot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, `${name}.png`);
      await page.screenshot({ path: file, fullPage: false });
      return file;
    },
    close: () => context.close(),
  };
}

module.exports = { startServer, launchBrowser, openPage, contentPolicy, ARTIFACTS };
