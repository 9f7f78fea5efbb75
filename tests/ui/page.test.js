'use strict';
// The page in Debian's chromium, served with the program's content policy, against a fake
// command bridge with scripted answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launchBrowser, openPage } = require('./harness.js');

const FALLBACK =
  'Something went wrong. Please try again or open the active log for technical details.';
const SLEEP_WARNING =
  'Make sure this computer stays awake until the installer finishes. Computer-sleep protection status could not be determined. Keep the computer plugged into power and the laptop lid open; do not sleep, hibernate or shut down.';
const FACTS = {
  model: 'reMarkable Ferrari',
  compatible: 'remarkable,ferrari fsl,imx8mm',
  os_version: '3.20.0.92',
  kernel_release: '6.1.55',
  quill_library_sha256: 'a'.repeat(64),
  running_slot: 'a',
  android_running: false,
  inactive_android_present: false,
  reusable_android_data_channel: '',
};
const INSTALLED = { ...FACTS, inactive_android_present: true };
const RUNNING = { ...FACTS, android_running: true, running_slot: 'b' };
const PENDING = { sessionId: 'S-1', currentTitle: null, targetSlot: 'b', primaryBackupSet: '/backups/r1' };
const PASSWORD = ' pw with spaces ';
const BOOT_PLAN = {
  kind: 'boot_android',
  steps: [{ kind: 'rebind' }, { kind: 'verify_installed_android', slot: 'b' }, { kind: 'boot_android', android_slot: 'b' }],
  confirmation: 'BOOT-1234',
  summary: 'Boot Android on slot B.',
};

let server;
let url;
let browser;

test.before(async () => {
  ({ server, url } = await startServer());
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((resolve) => server.close(resolve));
});

async function withPage(script, run, options) {
  const p = await openPage(browser, url, script, options);
  try {
    await run(p);
    await p.assertClean(assert);
  } finally {
    await p.close();
  }
}

const visibleStage = (page) =>
  page.evaluate(() => [...document.querySelectorAll('section.stage')].filter((s) => !s.hidden).map((s) => s.dataset.stage));

const stepper = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#stepper li')]
      .filter((li) => !li.hidden)
      .map((li) => {
        const mark = li.classList.contains('active') ? '*' : li.classList.contains('complete') ? '+' : '';
        return mark + li.querySelector('.label').textContent;
      }),
  );

const text = (page, selector) => page.locator(selector).textContent();
const isHidden = (page, selector) => page.$eval(selector, (el) => el.hidden);
const isDisabled = (page, selector) => page.$eval(selector, (el) => el.disabled);

async function waitStage(page, stage) {
  await page.waitForFunction(
    (s) => !document.querySelector(`section.stage[data-stage="${s}"]`).hidden,
    stage,
  );
}

async function connect(p, { facts = FACTS, pending = null } = {}) {
  await p.set('connect', [{ answer: { facts, hostFingerprint: 'SHA256:abc' } }]);
  await p.set('pending_recovery', [{ answer: pending }]);
  await p.page.fill('#password', 'pw');
  await p.page.check('#initial-risk');
  await p.page.click('#connect');
  await waitStage(p.page, 'actions');
}

test('load: connect stage, frame, build identity, sleep notice native', async () => {
  await withPage({}, async (p) => {
    const { page } = p;
    assert.equal(await page.title(), 'Verdane - Installer - Unofficial');
    const policy = p.response.headers()['content-security-policy'];
    assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*'){3};/);
    assert.deepEqual(await visibleStage(page), ['connect']);
    assert.deepEqual(await stepper(page), ['*Connect', 'Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
    assert.equal(await page.$eval('#stepper li.active', (li) => li.getAttribute('aria-current')), 'step');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Connect your tablet');
    await page.waitForFunction(() => document.getElementById('build-info').textContent.startsWith('Installer 0.1.0'));
    assert.equal((await text(page, '#build-info')).length, 58);
    assert.equal(await isHidden(page, '#host-environment-warning'), true);
    assert.match(await text(page, '#host-power-notice'), /^The installer requests automatic computer-sleep protection/);
    assert.equal(await isDisabled(page, '#connect'), true);
    assert.equal(await isHidden(page, '#connect-error'), true);
    const names = (await p.calls()).map((c) => c.command).sort();
    assert.deepEqual(names, ['host_power_environment', 'installer_build_identity']);
    const ready = await page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'ready'));
    assert.equal(ready.length, 1);
    assert.deepEqual(ready[0].args, {});
    await p.screenshot('connect');
  });
});

test('load: unknown sleep protection and a failed build identity', async () => {
  for (const answer of [{ error: 'boom' }, { answer: 'some warning' }]) {
    await withPage(
      { host_power_environment: [answer], installer_build_identity: [{ error: 'nope' }] },
      async ({ page }) => {
        await page.waitForFunction(() => document.getElementById('build-info').textContent !== 'Installer build…');
        assert.equal(await text(page, '#build-info'), 'Installer build identity unavailable');
        assert.equal(await isHidden(page, '#host-environment-warning'), false);
        assert.equal(await text(page, '#host-environment-warning'), SLEEP_WARNING);
        assert.equal(await text(page, '#host-power-notice'), SLEEP_WARNING);
      },
    );
  }
});

test('the content policy is enforced and a violation is caught', async () => {
  const p = await openPage(browser, url, {});
  try {
    const ran = await p.page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      document.body.setAttribute('data-x', '1');
      const div = document.createElement('div');
      div.innerHTML = '<img src="x" onerror="window.__handlerRan = true">';
      document.body.append(div);
      return new Promise((resolve) => setTimeout(() => resolve([!!window.__inlineRan, !!window.__handlerRan]), 300));
    });
    assert.deepEqual(ran, [false, false]);
    const fetched = await p.page.evaluate(() =>
      fetch('/index.html').then(
        () => 'fetched',
        () => 'blocked',
      ),
    );
    assert.equal(fetched, 'blocked');
    const violations = await p.violations();
    assert.ok(violations.some((v) => v.startsWith('script-src')), violations.join('\n'));
    assert.ok(violations.some((v) => v.startsWith('connect-src')), violations.join('\n'));
  } finally {
    await p.close();
  }
});

test('connect validation: box and password, only the address is trimmed', async () => {
  await withPage({}, async ({ page }) => {
    const steps = [
      [async () => page.fill('#password', 'secret'), true],
      [async () => page.check('#initial-risk'), false],
      [async () => page.fill('#password', '   '), false],
      [async () => page.fill('#password', ''), true],
      [async () => page.fill('#password', 'x'), false],
      [async () => page.uncheck('#initial-risk'), true],
    ];
    for (const [action, disabled] of steps) {
      await action();
      assert.equal(await isDisabled(page, '#connect'), disabled);
    }
    // A disabled form ignores Enter.
    await page.press('#password', 'Enter');
    await page.waitForTimeout(100);
    assert.deepEqual(await visibleStage(page), ['connect']);
  });
});

test('connect success: sent exactly as typed, one submission at a time, password emptied', async () => {
  await withPage({ connect: [{ hold: 'connect' }], pending_recovery: [{ answer: null }] }, async (p) => {
    const { page } = p;
    await page.fill('#password', PASSWORD);
    await page.check('#initial-risk');
    await page.press('#password', 'Enter');
    await p.waitHeld('connect');
    assert.equal(await text(page, '#connect'), 'Connecting…');
    for (const id of ['#connect', '#password', '#initial-risk', '#forget-tablet-key']) {
      assert.equal(await isDisabled(page, id), true, id);
    }
    await page.evaluate(() => document.getElementById('connect-form').requestSubmit());
    await p.settle('connect', { answer: { facts: FACTS, hostFingerprint: 'SHA256:abc' } });
    await waitStage(page, 'actions');
    const calls = await p.calls();
    const connects = calls.filter((c) => c.command === 'connect');
    assert.equal(connects.length, 1);
    const args = connects[0].args;
    assert.deepEqual(Object.keys(args).sort(), ['host', 'initialRiskAcknowledged', 'password']);
    assert.equal(args.host, '10.11.99.1');
    assert.equal(args.initialRiskAcknowledged, true);
    assert.ok(args.password === PASSWORD, 'the password is sent exactly as typed');
    assert.ok(calls.findIndex((c) => c.command === 'pending_recovery') > calls.indexOf(connects[0]));
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await text(page, '#connect'), 'Connect');
    assert.deepEqual(await stepper(page), ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
  });
});

test('connect failures: the text trimmed or the fallback, the password kept', async () => {
  const cases = [
    [{ error: '  Accept the device risks and usage counts before connecting  ' }, 'Accept the device risks and usage counts before connecting'],
    [{ error: '   ' }, FALLBACK],
    [{ reject: { code: 7 } }, FALLBACK],
  ];
  for (const [outcome, shown] of cases) {
    await withPage({ connect: [outcome], pending_recovery: [{ answer: null }] }, async ({ page }) => {
      await page.fill('#password', PASSWORD);
      await page.check('#initial-risk');
      await page.click('#connect');
      await page.waitForFunction(() => !document.getElementById('connect-error').hidden);
      assert.equal(await text(page, '#connect-error'), shown);
      assert.deepEqual(await visibleStage(page), ['connect']);
      assert.ok((await page.inputValue('#password')) === PASSWORD, 'the typed password stays after a failure');
      assert.equal(await isDisabled(page, '#connect'), false);
      assert.equal(await isDisabled(page, '#password'), false);
      assert.equal(await isDisabled(page, '#initial-risk'), false);
      assert.equal(await isDisabled(page, '#forget-tablet-key'), false);
      assert.equal(await text(page, '#connect'), 'Connect');
    });
  }
});

test('connect succeeds but pending_recovery fails: stays on connect, password already empty', async () => {
  await withPage(
    {
      connect: [{ answer: { facts: FACTS, hostFingerprint: 'SHA256:abc' } }],
      pending_recovery: [{ error: 'Could not read the saved recovery information. Open the active log for technical details.' }],
    },
    async ({ page }) => {
      await page.fill('#password', 'pw');
      await page.check('#initial-risk');
      await page.click('#connect');
      await page.waitForFunction(() => !document.getElementById('connect-error').hidden);
      assert.equal(await text(page, '#connect-error'), 'Could not read the saved recovery information. Open the active log for technical details.');
      assert.deepEqual(await visibleStage(page), ['connect']);
      assert.equal(await page.inputValue('#password'), '');
      assert.equal(await isDisabled(page, '#connect'), true);
    },
  );
});

test('trust a different tablet: true, false and failure', async () => {
  const cases = [
    [{ answer: true }, 'The old tablet identity was forgotten. Connect again to trust the tablet currently attached by USB.'],
    [{ answer: false }, null],
    [{ answer: 'true' }, null],
    [{ error: 'The tablet identity cannot be changed during an active operation.' }, 'The tablet identity cannot be changed during an active operation.'],
  ];
  for (const [outcome, shown] of cases) {
    await withPage({ forget_tablet_host_key: [{ hold: 'forget' }] }, async (p) => {
      await p.page.click('#forget-tablet-key');
      await p.waitHeld('forget');
      assert.equal(await isDisabled(p.page, '#forget-tablet-key'), true);
      await p.settle('forget', outcome);
      await p.page.waitForFunction(() => !document.getElementById('forget-tablet-key').disabled);
      assert.equal(await isHidden(p.page, '#connect-error'), shown === null);
      if (shown !== null) assert.equal(await text(p.page, '#connect-error'), shown);
    });
  }
});

test('actions stage renders the rules for the facts and pending recovery', async () => {
  const cases = [
    [FACTS, null, 'Paper Pro · Stock 3.20.0.92 is running on slot A.', [false, false, true, false], 'Install Android', true],
    [INSTALLED, null, 'Paper Pro · Stock 3.20.0.92 is running on slot A.', [false, true, true, true], 'Reinstall or Update Android', true],
    [RUNNING, null, 'Paper Pro · Android slot B is active.', [true, false, true, true], 'Reinstall or Update Android', true],
    [RUNNING, PENDING, 'Paper Pro · Android slot B is active.', [true, false, false, false], 'Reinstall or Update Android', false],
    [{ ...FACTS, model: 'reMarkable Chiappa', compatible: 'fsl,imx93' }, null, 'Paper Pro Move · Stock 3.20.0.92 is running on slot A.', [false, false, true, false], 'Install Android', true],
    [{ ...FACTS, compatible: 'remarkable,ferrari' }, null, 'reMarkable tablet · Stock 3.20.0.92 is running on slot A.', [false, false, false, false], 'Install Android', true],
  ];
  for (const [facts, pending, summary, enabled, label, pendingHidden] of cases) {
    await withPage({}, async (p) => {
      await connect(p, { facts, pending });
      const { page } = p;
      assert.equal(await text(page, '#actions-summary'), summary);
      const buttons = ['#action-stock', '#boot-installed', '#action-install', '#action-uninstall'];
      const states = [];
      for (const id of buttons) states.push(!(await isDisabled(page, id)));
      assert.deepEqual(states, enabled);
      assert.equal(await text(page, '#action-install'), label);
      assert.equal(await text(page, '#action-install-title'), label);
      assert.equal(await isHidden(page, '#actions-pending'), pendingHidden);
      const details = await page.$$eval('.action .detail', (els) => els.map((el) => el.textContent));
      const expected = await page.evaluate(([f, r]) => {
        const a = InstallerLogic.tabletActions(f, r);
        return [a.stock.detail, a.android.detail, a.install.detail, a.uninstall.detail];
      }, [facts, pending]);
      assert.deepEqual(details, expected);
      if (facts === RUNNING && pending) {
        assert.equal(details[1], 'Open recovery to finish restoring the interrupted installation first.');
        await p.screenshot('actions-pending');
      }
      if (facts === INSTALLED) await p.screenshot('actions');
    });
  }
});

test('install: failed release list leads to the source stage, retry continues to checks', async () => {
  await withPage({}, async (p) => {
    await connect(p);
    const { page } = p;
    await p.set('refresh_facts', [{ answer: FACTS }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await p.set('load_releases', [{ error: 'Could not check for available packages. Check your internet connection and try again.' }]);
    await page.click('#action-install');
    await waitStage(page, 'source');
    assert.equal(await text(page, '#source-error'), 'Could not check for available packages. Check your internet connection and try again.');
    assert.deepEqual(await stepper(page), ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
    assert.equal(await text(page, '#actions-status'), '');
    await p.screenshot('source');

    await p.set('load_releases', [{ hold: 'releases' }]);
    await p.set('preflight', [{ answer: { release_id: null, checks: [] } }]);
    await page.click('#retry-manifest');
    await p.waitHeld('releases');
    assert.equal(await isHidden(page, '#source-error'), true);
    for (const id of ['#retry-manifest', '#source-back', '#source-recovery']) assert.equal(await isDisabled(page, id), true, id);
    await p.settle('releases', { answer: { releases: [] } });
    await waitStage(page, 'checks');
    for (const id of ['#retry-manifest', '#source-back', '#source-recovery']) assert.equal(await isDisabled(page, id), false, id);
    assert.deepEqual(await stepper(page), ['+Connect', '+Tablet actions', '*Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
    const names = (await p.calls()).map((c) => c.command);
    // The retry repeats the whole continuation, facts refresh included.
    assert.deepEqual(names.slice(-4), ['refresh_facts', 'pending_recovery', 'load_releases', 'preflight']);
    await page.click('#checks-back');
    await waitStage(page, 'actions');
  });
});

test('install with a pending recovery leads to recovery even when enabled by stale facts', async () => {
  for (const button of ['#action-install', '#boot-installed']) {
    await withPage({}, async (p) => {
      await connect(p, { facts: INSTALLED, pending: null });
      await p.set('refresh_facts', [{ answer: INSTALLED }]);
      await p.set('pending_recovery', [{ answer: PENDING }]);
      await p.page.click(button);
      await waitStage(p.page, 'recovery');
      assert.deepEqual(await stepper(p.page), ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
      const names = (await p.calls()).map((c) => c.command);
      assert.ok(!names.includes('load_releases') && !names.includes('build_boot_plan'));
      await p.page.click('#recovery-back');
      await waitStage(p.page, 'actions');
      assert.equal(await isHidden(p.page, '#actions-pending'), false);
    });
  }
});

test('boot Android: boot-only stepper on confirm, back to actions discards the plan', async () => {
  await withPage({}, async (p) => {
    await connect(p, { facts: INSTALLED });
    const { page } = p;
    await p.set('refresh_facts', [{ answer: INSTALLED }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await p.set('build_boot_plan', [{ answer: BOOT_PLAN }]);
    await page.click('#boot-installed');
    await waitStage(page, 'confirm');
    assert.deepEqual(await stepper(page), ['+Connect', '+Tablet actions', '*Confirm', 'Boot Android', 'Finish']);
    assert.equal(await text(page, '#plan-summary'), 'Boot Android on slot B.');
    await page.click('#back-to-choose');
    await waitStage(page, 'actions');
    assert.deepEqual(await stepper(page), ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
    assert.equal(await page.evaluate(() => state.plan), null);
  });
});

test('a failed tablet action re-renders the actions stage and shows the error', async () => {
  const cases = [
    ['#actions-refresh', 'refresh_facts', 'The tablet is no longer connected. Return to the first step and reconnect.'],
    ['#boot-installed', 'build_boot_plan', 'This installer has no offline verification data for the installed Android release. Use an installer that supports that release; no download or reinstallation was started.'],
  ];
  for (const [button, command, message] of cases) {
    await withPage({}, async (p) => {
      await connect(p, { facts: INSTALLED });
      await p.set('refresh_facts', [{ answer: INSTALLED }]);
      await p.set('pending_recovery', [{ answer: null }]);
      await p.set(command, [{ hold: 'work' }]);
      await p.page.click(button);
      await p.waitHeld('work');
      assert.equal(await isDisabled(p.page, '#action-controls'), true);
      assert.equal(await text(p.page, '#actions-status'), 'Checking the tablet…');
      // One tablet action at a time.
      await p.page.evaluate(() => document.getElementById('actions-refresh').click());
      await p.settle('work', { error: message });
      await p.page.waitForFunction(() => !document.getElementById('actions-error').hidden);
      assert.equal(await text(p.page, '#actions-error'), message);
      assert.deepEqual(await visibleStage(p.page), ['actions']);
      assert.equal(await isDisabled(p.page, '#action-controls'), false);
      assert.equal(await text(p.page, '#actions-status'), '');
      const refreshes = (await p.calls()).filter((c) => c.command === 'refresh_facts').length;
      assert.equal(refreshes, 1);
    });
  }
});

test('install while Android runs: stock stage, restart, then straight on to checks', async () => {
  await withPage({}, async (p) => {
    await connect(p, { facts: RUNNING });
    const { page } = p;
    await p.set('refresh_facts', [{ answer: RUNNING }, { answer: FACTS }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await page.click('#action-install');
    await waitStage(page, 'stock');
    assert.equal(await text(page, '#stock-summary'), 'To install Android, first restart into the original stock slot. Then the installer will check compatible releases.');
    assert.deepEqual(await stepper(page), ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
    assert.equal(await isDisabled(page, '#stock-start'), true);
    await page.check('#stock-ack');
    assert.equal(await isDisabled(page, '#stock-start'), false);
    await page.uncheck('#stock-ack');
    assert.equal(await isDisabled(page, '#stock-start'), true);
    await page.check('#stock-ack');
    await p.screenshot('stock');

    await p.set('restart_stock_for_recovery', [{ hold: 'restart' }]);
    await p.set('load_releases', [{ answer: { releases: [] } }]);
    await p.set('preflight', [{ answer: { release_id: null, checks: [] } }]);
    await page.click('#stock-start');
    await p.waitHeld('restart');
    for (const id of ['#stock-start', '#stock-back', '#stock-ack']) assert.equal(await isDisabled(page, id), true, id);
    assert.match(await text(page, '#stock-status'), /^Verifying the stock slot, shutting down Android, and restarting\./);
    await p.settle('restart', { answer: FACTS });
    await waitStage(page, 'checks');
    const names = (await p.calls()).map((c) => c.command);
    assert.deepEqual(names.slice(-5), ['restart_stock_for_recovery', 'refresh_facts', 'pending_recovery', 'load_releases', 'preflight']);
    assert.equal(await page.isChecked('#stock-ack'), false);
    assert.equal(await isDisabled(page, '#stock-start'), true);
  });
});

test('stock restart: back to actions with its message, and errors shown on the stock stage', async () => {
  await withPage({}, async (p) => {
    await connect(p, { facts: RUNNING });
    const { page } = p;
    await page.click('#action-stock');
    await waitStage(page, 'stock');
    assert.equal(await text(page, '#stock-summary'), 'Use the original reMarkable system on the slot without the Android installation.');
    await page.click('#stock-back');
    await waitStage(page, 'actions');

    await page.click('#action-stock');
    await page.check('#stock-ack');
    await p.set('restart_stock_for_recovery', [{ error: 'Could not restart the untouched stock system. Leave the tablet connected and open the active log for technical details.' }]);
    await page.click('#stock-start');
    await page.waitForFunction(() => !document.getElementById('stock-error').hidden);
    assert.equal(await text(page, '#stock-error'), 'Could not restart the untouched stock system. Leave the tablet connected and open the active log for technical details.');
    assert.equal(await text(page, '#stock-status'), '');
    assert.deepEqual(await visibleStage(page), ['stock']);
    assert.equal(await isDisabled(page, '#stock-back'), false);

    await page.check('#stock-ack');
    await p.set('restart_stock_for_recovery', [{ answer: INSTALLED }]);
    await page.click('#stock-start');
    await waitStage(page, 'actions');
    assert.equal(await text(page, '#actions-status'), 'The original stock slot is ready. Android remains installed.');
    assert.equal(await text(page, '#actions-summary'), 'Paper Pro · Stock 3.20.0.92 is running on slot A.');
  });
});

test('a stock restart for installing shows a failed continuation on the stock stage', async () => {
  await withPage({}, async (p) => {
    await connect(p, { facts: RUNNING });
    const { page } = p;
    await p.set('refresh_facts', [{ answer: RUNNING }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await page.click('#action-install');
    await waitStage(page, 'stock');
    await page.check('#stock-ack');
    await p.set('restart_stock_for_recovery', [{ answer: FACTS }]);
    await p.set('refresh_facts', [{ error: 'The tablet is no longer connected. Return to the first step and reconnect.' }]);
    await page.click('#stock-start');
    await page.waitForFunction(() => !document.getElementById('stock-error').hidden);
    assert.equal(await text(page, '#stock-error'), 'The tablet is no longer connected. Return to the first step and reconnect.');
    assert.deepEqual(await visibleStage(page), ['stock']);
    assert.ok(!(await p.calls()).some((c) => c.command === 'load_releases'));
  });
});

test('uninstall and recovery entries set the recovery choices', async () => {
  await withPage({}, async (p) => {
    await connect(p, { facts: INSTALLED });
    const { page } = p;
    await p.set('refresh_facts', [{ answer: INSTALLED }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await page.click('#action-uninstall');
    await waitStage(page, 'recovery');
    assert.equal(await page.isChecked('#recovery-uninstall'), true);
    assert.equal(await page.isChecked('#recovery-delete-data'), false);
    assert.equal(await isDisabled(page, '#recovery-delete-data'), false);
    await page.check('#recovery-delete-data');
    await page.click('#recovery-back');
    await waitStage(page, 'actions');
    await page.click('#actions-recovery');
    await waitStage(page, 'recovery');
    assert.equal(await page.isChecked('#recovery-uninstall'), false);
    assert.equal(await page.isChecked('#recovery-delete-data'), false);
    assert.equal(await isDisabled(page, '#recovery-delete-data'), true);
    await page.click('#recovery-back');
    await waitStage(page, 'actions');

    // Uninstall that is no longer offered after the refresh stays on the actions stage.
    await p.set('refresh_facts', [{ answer: FACTS }]);
    await page.click('#action-uninstall');
    await page.waitForFunction(() => document.getElementById('action-uninstall').disabled);
    assert.deepEqual(await visibleStage(page), ['actions']);
  });
});

test('rail buttons report their outcome in the status line', async () => {
  const initial = 'The diagnostic log stays on this computer and is never uploaded automatically.';
  const cases = [
    ['#open-log', 'open_active_log', { answer: null }, 'Opened the active diagnostic log. Nothing was uploaded.'],
    ['#open-log', 'open_active_log', { error: 'Could not open the active log. Please try again.' }, 'Could not open the active log. Please try again.'],
    ['#open-log', 'open_active_log', { reject: 42 }, 'Could not open the active log.'],
    ['#save-log', 'export_diagnostic_log', { answer: '/home/u/verdane.jsonl' }, 'Saved a copy of the diagnostic log.'],
    ['#save-log', 'export_diagnostic_log', { answer: null }, initial],
    ['#save-log', 'export_diagnostic_log', { error: '' }, 'Could not save the diagnostic log.'],
    ['#open-github', 'open_project_link', { answer: null }, initial],
    ['#open-website', 'open_project_link', { error: 'Could not open the project page in your browser. Please try again.' }, 'Could not open the project page in your browser. Please try again.'],
    ['#open-github', 'open_project_link', { reject: null }, 'Could not open the project page.'],
  ];
  for (const [button, command, outcome, shown] of cases) {
    await withPage({ [command]: [outcome] }, async (p) => {
      await p.page.click(button);
      await p.page.waitForFunction((c) => window.__bridge.calls.some((m) => m.command === c), command);
      await p.page.waitForTimeout(50);
      assert.equal(await text(p.page, '#log-status'), shown);
      const call = (await p.calls()).find((c) => c.command === command);
      if (command === 'open_project_link') {
        assert.deepEqual(call.args, { destination: button === '#open-github' ? 'github' : 'website' });
      } else {
        assert.deepEqual(call.args, {});
      }
    });
  }
});

test('screenshots: dark scheme and a narrow window', async () => {
  await withPage({ host_power_environment: [{ error: 'x' }] }, async (p) => {
    await connect(p, { facts: INSTALLED, pending: PENDING });
    await p.screenshot('actions-dark');
  }, { colorScheme: 'dark' });
  await withPage({}, async (p) => {
    await p.page.fill('#password', 'pw');
    await p.page.check('#initial-risk');
    await p.set('connect', [{ error: 'Connected to the tablet, but could not read its system information. Wake the tablet and try again.' }]);
    await p.page.click('#connect');
    await p.page.waitForFunction(() => !document.getElementById('connect-error').hidden);
    await p.page.evaluate(() => document.getElementById('connect-error').scrollIntoView());
    await p.screenshot('connect-error-narrow');
  }, { viewport: { width: 900, height: 640 } });
});

test('stage switch: detour stages light their home item, only one stage visible', async () => {
  await withPage({}, async ({ page }) => {
    const cases = [
      ['source', ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']],
      ['stock', ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']],
      ['recovery', ['+Connect', '*Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']],
      ['update', ['+Connect', '+Tablet actions', '*Checks', 'Choose', 'Confirm', 'Install', 'Finish']],
      ['choose', ['+Connect', '+Tablet actions', '+Checks', '*Choose', 'Confirm', 'Install', 'Finish']],
      ['run', ['+Connect', '+Tablet actions', '+Checks', '+Choose', '+Confirm', '*Install', 'Finish']],
      ['done', ['+Connect', '+Tablet actions', '+Checks', '+Choose', '+Confirm', '+Install', '*Finish']],
    ];
    for (const [stage, items] of cases) {
      await page.evaluate((s) => show(s), stage);
      assert.deepEqual(await visibleStage(page), [stage]);
      assert.deepEqual(await stepper(page), items, stage);
      const focused = await page.evaluate(() => document.activeElement.tagName);
      assert.equal(focused, 'H1', stage);
    }
    // Boot-only form only with a boot plan on the confirm, run and done stages.
    await page.evaluate(() => {
      state.plan = { kind: 'boot_android', steps: [], confirmation: 'X' };
      show('run');
    });
    assert.deepEqual(await stepper(page), ['+Connect', '+Tablet actions', '+Confirm', '*Boot Android', 'Finish']);
    await page.evaluate(() => show('checks'));
    assert.deepEqual(await stepper(page), ['+Connect', '+Tablet actions', '*Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
  });
});

test('bridge: pushed events reach their listeners only, and unlisten stops them', async () => {
  await withPage({}, async ({ page }) => {
    const got = await page.evaluate(async () => {
      const seen = [];
      const unlisten = await bridge.listen('installer://step', (payload) => seen.push(payload.sequence));
      window.__verdaneEmit('installer://step', { sequence: 1 });
      window.__verdaneEmit('installer://other', { sequence: 99 });
      window.__verdaneEmit('installer://step', { sequence: 2 });
      unlisten();
      window.__verdaneEmit('installer://step', { sequence: 3 });
      return seen;
    });
    assert.deepEqual(got, [1, 2]);
  });
});

test('connect resets the recovery and app-data choices of an earlier session', async () => {
  await withPage({}, async (p) => {
    await p.page.evaluate(() => {
      for (const id of ['replace-android-data', 'recovery-uninstall', 'recovery-delete-data']) {
        document.getElementById(id).checked = true;
      }
      document.getElementById('recovery-delete-data').disabled = false;
      document.getElementById('restore-primary-path').textContent = 'Selected backup: /old';
      document.getElementById('pick-restore-primary').textContent = 'Choose a different backup folder…';
      state.restorePrimary = '/old';
    });
    await connect(p);
    const after = await p.page.evaluate(() => ({
      ticked: ['replace-android-data', 'recovery-uninstall', 'recovery-delete-data'].map((id) => document.getElementById(id).checked),
      deleteDisabled: document.getElementById('recovery-delete-data').disabled,
      path: document.getElementById('restore-primary-path').textContent,
      pick: document.getElementById('pick-restore-primary').textContent,
      restorePrimary: state.restorePrimary,
    }));
    assert.deepEqual(after, {
      ticked: [false, false, false],
      deleteDisabled: true,
      path: 'No backup folder chosen.',
      pick: 'Choose backup folder…',
      restorePrimary: null,
    });
  });
});

test('the document carries no inline script, event-handler or style attribute', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const html = fs.readFileSync(path.join(__dirname, '..', '..', 'ui', 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, 'inline script');
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'event-handler attribute');
  assert.doesNotMatch(html, /\sstyle\s*=/i, 'style attribute');
  assert.doesNotMatch(html, /<style/i, 'style element');
  const scripts = [...html.matchAll(/<script[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['logic.js', 'recovery-review.js', 'app.js']);
});
