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
// As the program answers an interrupted install whose backup folder is still there.
const PENDING = {
  sessionId: 'S-1',
  currentTitle: null,
  targetSlot: 'b',
  primaryBackupSet: '/backups/r1',
  planKind: 'install',
  restoreSetAvailable: true,
};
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

// ---- Checks, release choice and plan review -------------------------------------------

const RELEASE = {
  id: 'r-2',
  name: 'Android 15 for Paper Pro',
  device: 'ferrari',
  requires_base_os: '3.20.0.92',
  requires_kernel_release: '6.1.55',
  requires_quill_sha256: 'a'.repeat(64),
  host_payload: { size_bytes: 600_000_000 },
  runtime_rootfs: { size_bytes: 900_000_000 },
  runtime_overlay: { size_bytes: 40_000_000 },
  corresponding_source: { url: 'https://example.org/src.tar', size_bytes: 1 },
};
const OLDER = { ...RELEASE, id: 'r-1', name: 'Android 14 for Paper Pro', corresponding_source: undefined, host_payload: { size_bytes: 400_000_000 }, runtime_rootfs: { size_bytes: 0 }, runtime_overlay: { size_bytes: 0 } };
const OTHER_OS = { ...RELEASE, id: 'r-0', name: 'For another stock', requires_base_os: '3.19.0.1' };
const MOVE_ONLY = { ...RELEASE, id: 'r-m', name: 'For the Move', device: 'chiappa' };
const CHECKS = [
  { id: 'model', title: 'Supported tablet', status: 'pass', detail: 'Paper Pro' },
  { id: 'battery', title: 'Battery', status: 'warn', detail: 'Battery at 40 %.', remedy: { kind: 'manual', instructions: 'Charge the tablet <b>above</b> 50 %.' } },
  { id: 'updater', title: 'Stock updater', status: 'blocked', detail: 'The updater is active.', remedy: { kind: 'automatic', action: 'prepare_stock', label: 'block stock updates' } },
];
const INSTALL_PLAN = {
  kind: 'install',
  steps: [
    { kind: 'rebind' },
    { kind: 'download', artifact: 'host_payload' },
    { kind: 'backup_slot', slot: 'b' },
    { kind: 'clone_stock_root', source_slot: 'a', target_slot: 'b' },
    { kind: 'verify_cloned_root', source_slot: 'a', target_slot: 'b' },
    { kind: 'compose_android_root', slot: 'b' },
    { kind: 'confirm_android_healthy', android_slot: 'b' },
  ],
  confirmation: 'INSTALL-B-7F3A',
  summary: 'Install Android 15 on slot B; stock stays on slot A.',
};

async function toChecks(p, { facts = FACTS, releases = [RELEASE, OLDER, OTHER_OS, MOVE_ONLY], report = { release_id: 'r-2', checks: CHECKS } } = {}) {
  await connect(p, { facts });
  await p.set('refresh_facts', [{ answer: facts }]);
  await p.set('pending_recovery', [{ answer: null }]);
  await p.set('load_releases', [{ answer: { schema: 1, releases } }]);
  await p.set('preflight', [{ answer: report }]);
  await p.page.click('#action-install');
  await waitStage(p.page, 'checks');
}

const checkRows = (page) =>
  page.$$eval('#checks .check', (rows) =>
    rows.map((row) => ({
      classes: row.className,
      title: row.querySelector('.check-title').textContent,
      remedy: row.querySelector('.remedy') ? row.querySelector('.remedy').textContent : null,
      markup: row.querySelectorAll('b').length,
    })),
  );

test('checks: every remedy kind, texts set as text, Continue only when nothing blocks', async () => {
  await withPage({}, async (p) => {
    await toChecks(p);
    const { page } = p;
    assert.equal(await text(page, '#device-summary'), 'Paper Pro running stock 3.20.0.92 on slot A. Android would go on slot B, leaving the system you are using now untouched.');
    assert.deepEqual(await checkRows(page), [
      { classes: 'check pass', title: 'Supported tablet', remedy: null, markup: 0 },
      { classes: 'check warn', title: 'Battery', remedy: 'Charge the tablet <b>above</b> 50 %.', markup: 0 },
      { classes: 'check warn automatic', title: 'Stock updater', remedy: 'Ready to continue. After final confirmation, this app will: block stock updates.', markup: 0 },
    ]);
    assert.equal(await isHidden(page, '#to-choose'), false);
    assert.equal(await isHidden(page, '#go-update'), true);
    await p.screenshot('checks');

    // Impossible and update_stock remedies block; the update path is offered.
    await p.set('refresh_facts', [{ hold: 'refresh' }]);
    await p.set('preflight', [{
      answer: {
        checks: [
          ...CHECKS,
          { id: 'abi', title: 'Display library', status: 'blocked', detail: 'Different library.', remedy: { kind: 'impossible', reason: 'No release fits this display library.' } },
          { id: 'os', title: 'Stock version', status: 'blocked', detail: 'Wrong stock.', remedy: { kind: 'update_stock', device_os: '3.19.0.1', needed_os: '3.20.0.92' } },
        ],
      },
    }]);
    await page.click('#recheck');
    await p.waitHeld('refresh');
    assert.equal(await text(page, '#recheck'), 'Checking…');
    for (const id of ['#checks-back', '#recheck', '#reload-releases', '#open-recovery', '#to-choose']) assert.equal(await isDisabled(page, id), true, id);
    await p.settle('refresh', { answer: { ...FACTS, os_version: '3.19.0.1' } });
    await page.waitForFunction(() => document.getElementById('recheck').textContent === 'Check again');
    const rows = await checkRows(page);
    assert.deepEqual(rows.slice(3).map((r) => [r.classes, r.remedy]), [
      ['check blocked', 'No release fits this display library.'],
      ['check blocked', 'Your tablet runs 3.19.0.1; the image needs 3.20.0.92.'],
    ]);
    assert.equal(await isHidden(page, '#to-choose'), true);
    assert.equal(await isHidden(page, '#go-update'), false);
    for (const id of ['#checks-back', '#recheck', '#reload-releases', '#open-recovery']) assert.equal(await isDisabled(page, id), false, id);
    const explain = await page.$eval('#update-explain', (el) => [...el.querySelectorAll('p')].map((p) => [p.textContent, [...p.querySelectorAll('strong')].map((s) => s.textContent)]));
    assert.deepEqual(explain, [
      ['Your tablet runs stock 3.19.0.1. The published Android image is built on stock 3.20.0.92, and Android borrows the display driver from whichever stock version it sits beside, so the two have to match.', ['3.19.0.1', '3.20.0.92']],
      ['What this installer does: re-enable stock updates and show the manual steps. You must open Settings on the tablet and install an update only if it offers the exact required version. If it offers another version or no update, stop and wait for a compatible Android release. This installer cannot select, reinstall or downgrade stock firmware.', ['What this installer does:']],
    ]);
    await p.screenshot('checks-blocked');

    // A failed refresh keeps the rows and restores the controls.
    await p.set('refresh_facts', [{ error: 'The tablet is no longer connected. Return to the first step and reconnect.' }]);
    await page.click('#reload-releases');
    await page.waitForFunction(() => !document.getElementById('checks-error').hidden);
    assert.equal(await text(page, '#checks-error'), 'The tablet is no longer connected. Return to the first step and reconnect.');
    assert.equal((await checkRows(page)).length, 5);
    assert.equal(await text(page, '#reload-releases'), 'Reload release list');
    assert.equal(await isHidden(page, '#to-choose'), true);
    assert.equal(await isDisabled(page, '#go-update'), false);
  });
});

const UPDATE_PLAN = {
  kind: 'update_stock',
  steps: [{ kind: 'rebind' }, { kind: 'restore_stock_policy' }, { kind: 'unmask_updater' }],
  confirmation: 'UPDATE-A-11',
  summary: 'Re-enable stock updates.',
  stock_update: { required_os: '3.20.0.92', instructions: ['Open Settings › General › Software update.', 'Install only <i>3.20.0.92</i>.'] },
};

test('update path: plan and guide, confirm texts, Back keeps the plan', async () => {
  const report = { checks: [{ id: 'os', title: 'Stock version', status: 'blocked', detail: 'Wrong stock.', remedy: { kind: 'update_stock', device_os: '3.19.0.1', needed_os: '3.20.0.92' } }] };
  await withPage({}, async (p) => {
    await toChecks(p, { report });
    const { page } = p;
    await p.set('build_update_plan', [{ error: 'The tablet is not ready for a stock update.' }]);
    await page.click('#go-update');
    await page.waitForFunction(() => !document.getElementById('checks-error').hidden);
    assert.equal(await text(page, '#checks-error'), 'The tablet is not ready for a stock update.');
    await p.set('build_update_plan', [{ answer: UPDATE_PLAN }]);
    await page.click('#go-update');
    await waitStage(page, 'update');
    assert.equal(await isHidden(page, '#checks-error'), true);
    assert.deepEqual(await stepper(page), ['+Connect', '+Tablet actions', '*Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
    const guide = await page.$eval('#update-stock-guide', (el) => ({
      label: el.getAttribute('aria-label'),
      heading: el.querySelector('h2').textContent,
      line: el.querySelector('p').textContent,
      steps: [...el.querySelectorAll('li')].map((li) => li.textContent),
      markup: el.querySelectorAll('i').length,
    }));
    assert.deepEqual(guide, {
      label: 'Manual stock update instructions',
      heading: 'Manual steps still required',
      line: 'Required stock OS: 3.20.0.92. After re-enabling updates, complete these steps on the tablet.',
      steps: ['Open Settings › General › Software update.', 'Install only <i>3.20.0.92</i>.'],
      markup: 0,
    });
    assert.deepEqual(await page.$$eval('#update-plan li', (rows) => rows.map((r) => r.textContent)), [
      '1Re-check the tablet and safety gates',
      '2Restore normal stock update settingschanges the tablet',
      '3Re-enable stock updateschanges the tablet',
    ]);
    await p.screenshot('update');
    await page.click('#update-start');
    await waitStage(page, 'confirm');
    assert.equal(await text(page, '#confirm-title'), 'Review update preparation');
    assert.equal(await text(page, '#write-notice-title'), 'Final device-write disclaimer');
    assert.equal(await text(page, '#write-acceptance'), 'I accept responsibility for re-enabling stock updates.');
    assert.equal(await text(page, '#start'), 'Re-enable stock updates');
    assert.equal(await text(page, '#token'), 'UPDATE-A-11');
    assert.equal(await isHidden(page, '#confirm-stock-guide'), false);
    await p.screenshot('confirm-update');
    await page.click('#back-to-choose');
    await waitStage(page, 'update');
    assert.equal(await page.evaluate(() => state.plan.kind), 'update_stock');
    await page.click('#update-back');
    await waitStage(page, 'checks');
  });
});

const releaseButtons = (page) =>
  page.$$eval('#releases button', (buttons) => buttons.map((b) => [b.getAttribute('aria-pressed'), b.querySelector('.release-name').textContent, b.querySelector('.release-line').textContent]));

test('release choice: installable releases only, preferred one chosen, folder and requirement line', async () => {
  await withPage({}, async (p) => {
    await toChecks(p);
    const { page } = p;
    await page.click('#to-choose');
    await waitStage(page, 'choose');
    assert.deepEqual(await releaseButtons(page), [
      ['true', 'Android 15 for Paper Pro', 'Built for stock 3.20.0.92 · about 1.5 GB to download'],
      ['false', 'Android 14 for Paper Pro', 'Built for stock 3.20.0.92 · about 400 MB to download'],
    ]);
    assert.equal(await isHidden(page, '#release-empty'), true);
    assert.equal(await isHidden(page, '#source-offer'), false);
    assert.equal(await isHidden(page, '#existing-data-choice'), true);
    assert.equal(await isDisabled(page, '#to-confirm'), true);
    assert.equal(await text(page, '#review-requirement'), 'Choose a folder for the verified stock backup to continue.');

    await page.click('#releases button:nth-child(2)');
    assert.deepEqual((await releaseButtons(page)).map((b) => b[0]), ['false', 'true']);
    assert.equal(await isHidden(page, '#source-offer'), true, 'no source for the older release');

    await p.set('pick_backup_dir', [{ answer: null }]);
    await page.click('#pick-backup-dir');
    await page.waitForTimeout(50);
    assert.equal(await text(page, '#backup-dir-path'), 'No backup folder chosen.');
    await p.set('pick_backup_dir', [{ error: 'The chosen folder is not writable.' }]);
    await page.click('#pick-backup-dir');
    await page.waitForFunction(() => !document.getElementById('choose-error').hidden);
    assert.equal(await text(page, '#choose-error'), 'The chosen folder is not writable.');
    await p.set('pick_backup_dir', [{ answer: '/media/usb/<backups>' }]);
    await page.click('#pick-backup-dir');
    await page.waitForFunction(() => document.getElementById('backup-dir-path').textContent !== 'No backup folder chosen.');
    assert.equal(await text(page, '#backup-dir-path'), '/media/usb/<backups>');
    assert.equal(await isHidden(page, '#choose-error'), true);
    assert.equal(await text(page, '#review-requirement'), 'Release and backup folder selected. Ready to review the complete plan.');
    assert.equal(await isDisabled(page, '#to-confirm'), false);

    await page.click('#releases button:nth-child(1)');
    await p.set('open_corresponding_source', [{ error: 'Could not open the source download.' }]);
    await page.click('#source-offer-download');
    await page.waitForFunction(() => !document.getElementById('source-offer-error').hidden);
    assert.deepEqual((await p.calls()).filter((c) => c.command === 'open_corresponding_source').map((c) => c.args), [{ releaseId: 'r-2' }]);
    assert.equal(await isDisabled(page, '#source-offer-download'), false);
    await p.screenshot('choose');

    await p.set('build_install_plan', [{ error: 'Choose a folder for the stock backup before continuing.' }]);
    await page.click('#to-confirm');
    await page.waitForFunction(() => !document.getElementById('choose-error').hidden);
    await p.set('build_install_plan', [{ answer: INSTALL_PLAN }]);
    await page.click('#to-confirm');
    await waitStage(page, 'confirm');
    const builds = (await p.calls()).filter((c) => c.command === 'build_install_plan').map((c) => c.args);
    assert.deepEqual(builds[1], { request: { releaseId: 'r-2', replaceAndroidData: false } });
    await page.click('#back-to-choose');
    await waitStage(page, 'choose');
    await page.click('#back-to-checks');
    await waitStage(page, 'checks');
  });
});

test('release choice: the program choice when installable, else the earlier one, else none', async () => {
  await withPage({}, async (p) => {
    await toChecks(p, { report: { release_id: 'r-0', checks: [] } });
    const { page } = p;
    await page.click('#to-choose');
    await waitStage(page, 'choose');
    assert.deepEqual((await releaseButtons(page)).map((b) => b[0]), ['false', 'false']);
    assert.equal(await text(page, '#review-requirement'), 'Select a matching published release to continue.');
    await page.click('#releases button:nth-child(2)');
    await page.click('#back-to-checks');
    await page.click('#recheck');
    await page.waitForFunction(() => document.getElementById('recheck').textContent === 'Check again' && !document.getElementById('recheck').disabled);
    await page.click('#to-choose');
    assert.deepEqual((await releaseButtons(page)).map((b) => b[0]), ['false', 'true'], 'the earlier choice is kept');
  });
  await withPage({}, async (p) => {
    await toChecks(p, { releases: [OTHER_OS, MOVE_ONLY], report: { checks: [] } });
    await p.page.click('#to-choose');
    await waitStage(p.page, 'choose');
    assert.deepEqual(await releaseButtons(p.page), []);
    assert.equal(await text(p.page, '#release-empty'), 'No published release currently matches this tablet. Return to Checks for details.');
    assert.equal(await isHidden(p.page, '#release-empty'), false);
  });
});

test('release choice: earlier app data offered, and replaceAndroidData only while the card shows', async () => {
  await withPage({}, async (p) => {
    await toChecks(p, { facts: { ...FACTS, reusable_android_data_channel: 'stable' } });
    const { page } = p;
    await p.set('pick_backup_dir', [{ answer: '/b' }]);
    await page.click('#to-choose');
    await page.click('#pick-backup-dir');
    await page.waitForFunction(() => !document.getElementById('to-confirm').disabled);
    assert.equal(await isHidden(page, '#existing-data-choice'), false);
    await page.check('#replace-android-data');
    await p.set('build_install_plan', [{ answer: INSTALL_PLAN }]);
    await page.click('#to-confirm');
    await waitStage(page, 'confirm');
    // The tablet no longer reports the data: the card hides and the box is unticked.
    await page.evaluate(() => {
      state.facts = { ...state.facts, reusable_android_data_channel: '' };
      document.getElementById('replace-android-data').checked = true;
    });
    await page.click('#back-to-choose');
    await page.evaluate(() => renderReleases());
    assert.equal(await isHidden(page, '#existing-data-choice'), true);
    await page.click('#to-confirm');
    await waitStage(page, 'confirm');
    const builds = (await p.calls()).filter((c) => c.command === 'build_install_plan').map((c) => c.args.request.replaceAndroidData);
    assert.deepEqual(builds, [true, false]);
  });
});

async function toConfirm(p, plan = INSTALL_PLAN) {
  await toChecks(p);
  await p.set('pick_backup_dir', [{ answer: '/b' }]);
  await p.set('build_install_plan', [{ answer: plan }]);
  await p.page.click('#to-choose');
  await p.page.click('#pick-backup-dir');
  await p.page.waitForFunction(() => !document.getElementById('to-confirm').disabled);
  await p.page.click('#to-confirm');
  await waitStage(p.page, 'confirm');
}

test('confirm: destructive stages marked, typed token wrong, right, changed; consent reset per plan', async () => {
  await withPage({}, async (p) => {
    await toConfirm(p);
    const { page } = p;
    assert.equal(await text(page, '#confirm-title'), 'Review before anything is written');
    assert.equal(await text(page, '#plan-summary'), INSTALL_PLAN.summary);
    assert.equal(await text(page, '#write-acceptance'), 'I accept full responsibility for these device writes.');
    assert.equal(await text(page, '#start'), 'Start');
    assert.equal(await isHidden(page, '#confirm-stock-guide'), true);
    assert.deepEqual(
      await page.$$eval('#plan li', (rows) => rows.map((r) => [r.classList.contains('destructive'), r.querySelector('.title').textContent, r.querySelector('.mark').textContent])),
      [
        [false, 'Re-check the tablet and safety gates', ''],
        [false, 'Download host_payload', ''],
        [false, 'Back up inactive stock slot B', ''],
        [true, 'Clone stock slot A to inactive slot B', 'changes the tablet'],
        [false, 'Verify slot B matches stock slot A', ''],
        [true, 'Build Android on slot B', 'changes the tablet'],
        [false, 'Confirm Android is healthy', ''],
      ],
    );
    const steps = [
      [() => page.fill('#confirmation', 'INSTALL-B-7F3A'), true],
      [() => page.check('#write-risk'), false],
      [() => page.fill('#confirmation', 'install-b-7f3a'), true],
      [() => page.fill('#confirmation', 'INSTALL-B- 7F3A'), true],
      [() => page.fill('#confirmation', '  INSTALL-B-7F3A \t'), false],
      [() => page.fill('#confirmation', '  INSTALL-B-7F3AX'), true],
      [() => page.fill('#confirmation', 'INSTALL-B-7F3A'), false],
      [() => page.uncheck('#write-risk'), true],
      [() => page.check('#write-risk'), false],
    ];
    for (const [action, disabled] of steps) {
      await action();
      assert.equal(await isDisabled(page, '#start'), disabled);
    }
    await p.screenshot('confirm');
    // Back and a new plan: the consent given for the earlier plan does not carry over.
    await page.click('#back-to-choose');
    await waitStage(page, 'choose');
    await page.click('#to-confirm');
    await waitStage(page, 'confirm');
    assert.equal(await page.inputValue('#confirmation'), '');
    assert.equal(await page.isChecked('#write-risk'), false);
    assert.equal(await isDisabled(page, '#start'), true);
  });
});

test('confirm: a boot plan groups its stages and uses the boot texts', async () => {
  await withPage({}, async (p) => {
    await connect(p, { facts: INSTALLED });
    await p.set('refresh_facts', [{ answer: INSTALLED }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await p.set('build_boot_plan', [{
      answer: {
        ...BOOT_PLAN,
        steps: [{ kind: 'rebind' }, { kind: 'verify_installed_android', slot: 'b' }, { kind: 'prepare_stock' }, { kind: 'rebind' }, { kind: 'boot_android', android_slot: 'b' }, { kind: 'confirm_android_healthy', android_slot: 'b' }],
      },
    }]);
    await p.page.click('#boot-installed');
    await waitStage(p.page, 'confirm');
    assert.equal(await text(p.page, '#confirm-title'), 'Boot installed Android');
    assert.equal(await text(p.page, '#write-notice-title'), 'Before restarting');
    assert.equal(await text(p.page, '#start'), 'Boot Android');
    assert.equal(await text(p.page, '#token'), 'BOOT-1234');
    assert.deepEqual(
      await p.page.$$eval('#plan li', (rows) => rows.map((r) => [r.classList.contains('destructive'), r.querySelector('.title').textContent])),
      [[false, 'Verify installed Android'], [true, 'Prepare a safe restart'], [true, 'Start Android']],
    );
    await p.screenshot('confirm-boot');
  });
});

// ---- Run stage and results ------------------------------------------------------------

const progressEvent = (runId, fields) => ({
  runId,
  sequence: 1,
  index: 0,
  total: INSTALL_PLAN.steps.length,
  title: 'Re-check the tablet and safety gates',
  state: 'running',
  detail: '',
  fraction: null,
  overallFraction: 0,
  completedSteps: 0,
  bytesPerSecond: null,
  ...fields,
});

async function confirmAndStart(p, plan = INSTALL_PLAN) {
  await p.page.check('#write-risk');
  await p.page.fill('#confirmation', ` ${plan.confirmation} `);
  await p.page.click('#start');
  await p.page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'run_plan'));
  return (await p.calls()).find((c) => c.command === 'run_plan').args;
}

const rowStates = (page) =>
  page.$$eval('#progress li', (rows) =>
    rows.map((r) => [r.className.replace('progress-row ', ''), r.querySelector('.num').textContent, r.querySelector('.detail').textContent]),
  );

test('run: events pushed and polled out of order, never backwards, then the done stage', async () => {
  await withPage({}, async (p) => {
    await toConfirm(p);
    const { page } = p;
    await p.set('run_plan', [{ hold: 'run' }]);
    await p.set('current_progress', [{ answer: null }]);
    const args = await confirmAndStart(p);
    assert.match(args.runId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(args.confirmation, 'INSTALL-B-7F3A');
    assert.equal(args.writeRiskAcknowledged, true);
    assert.equal(await text(page, '#run-title'), 'Installing Android');
    assert.equal(await text(page, '#run-current'), 'Ready to start 7 stages');
    assert.equal(await text(page, '#progress-count'), '0 of 7 stages complete');
    assert.equal(await text(page, '#current-percent'), 'Current stage: waiting');
    assert.equal(await text(page, '#run-detail'), 'The installer is starting the first safety check.');
    assert.equal(await page.$eval('#current-bar', (b) => b.hasAttribute('value')), false);
    assert.equal((await rowStates(page))[0].join('|'), 'pending|1/7|Waiting');
    assert.match(await text(page, '#run-monitor-status'), /^Elapsed: \ds · current stage: \ds\. Progress monitoring is active\.$/);
    const runId = args.runId;

    // Pushed: step 1 downloading.
    await p.emit('installer://step', progressEvent(runId, { sequence: 3, index: 1, title: 'Download host_payload', detail: 'Downloaded 300 MB of 600 MB', fraction: 0.5, overallFraction: 0.3, completedSteps: 1, bytesPerSecond: 12_345_678 }));
    assert.equal(await text(page, '#overall-percent'), '30%');
    assert.equal(await text(page, '#run-phase'), 'Downloading and verifying release files');
    assert.equal(await text(page, '#run-current'), 'Download host_payload');
    assert.equal(await text(page, '#run-detail'), 'Downloaded 300 MB of 600 MB · 12.3 MB/s');
    assert.equal(await text(page, '#transfer-speed'), 'Download speed: 12.3 MB/s');
    assert.equal(await text(page, '#current-percent'), 'Current stage: 50%');
    assert.equal(await text(page, '#progress-count'), '1 of 7 stages complete · stage 2 of 7');
    assert.deepEqual((await rowStates(page)).slice(0, 3), [['done', '✓', 'Complete'], ['running', '2/7', 'Downloaded 300 MB of 600 MB · 12.3 MB/s'], ['pending', '3/7', 'Waiting']]);
    await p.screenshot('run');

    // Late and foreign events change nothing: an older sequence, another run, a wrong total.
    for (const late of [
      progressEvent(runId, { sequence: 2, index: 1, overallFraction: 0.2, detail: 'late' }),
      progressEvent('other-run', { sequence: 9, index: 2, overallFraction: 0.5, detail: 'foreign' }),
      progressEvent(runId, { sequence: 9, index: 2, total: 3, overallFraction: 0.5, detail: 'wrong total' }),
      progressEvent(runId, { sequence: 0, index: 2, overallFraction: 0.5, detail: 'zero' }),
    ]) {
      await p.emit('installer://step', late);
      assert.equal(await text(page, '#run-detail'), 'Downloaded 300 MB of 600 MB · 12.3 MB/s');
    }
    // A polled answer with a newer sequence but a lower overall is dropped, so a later 4 still counts.
    const polled = await page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'current_progress').length);
    await p.set('current_progress', [{ answer: progressEvent(runId, { sequence: 5, index: 1, overallFraction: 0.25, detail: 'polled back' }) }]);
    await page.waitForFunction((n) => window.__bridge.calls.filter((c) => c.command === 'current_progress').length >= n + 2, polled);
    assert.equal(await text(page, '#overall-percent'), '30%');
    assert.equal(await page.evaluate(() => run.progressSequence), 3, 'the dropped event left no sequence behind');
    await p.set('current_progress', [{ answer: null }]);
    await p.emit('installer://step', progressEvent(runId, { sequence: 4, index: 1, overallFraction: 0.35, fraction: 0.9, detail: 'Downloaded 540 MB of 600 MB', bytesPerSecond: 0 }));
    assert.equal(await text(page, '#overall-percent'), '35%');
    assert.equal(await text(page, '#transfer-speed'), 'Download paused · reconnecting…');

    // Polling skipped events: a jump to step 5 marks every earlier row done.
    await p.set('current_progress', [{ answer: progressEvent(runId, { sequence: 8, index: 5, title: 'Build Android on slot b', overallFraction: 0.8, completedSteps: 5 }) }]);
    await page.waitForFunction(() => document.getElementById('overall-percent').textContent === '80%');
    await p.set('current_progress', [{ answer: null }]);
    assert.deepEqual((await rowStates(page)).map((r) => r[0]), ['done', 'done', 'done', 'done', 'done', 'running', 'pending']);
    assert.equal(await text(page, '#run-phase'), 'Building the Android system');
    assert.equal(await text(page, '#current-percent'), 'Current stage: working — duration varies');
    assert.equal(await isHidden(page, '#transfer-speed'), true);

    // Every step done before run_plan answers: at most 99 %, the final check shown.
    await p.emit('installer://step', progressEvent(runId, { sequence: 9, index: 6, title: 'Confirm Android is healthy', state: 'done', overallFraction: 1, completedSteps: 7 }));
    assert.equal(await text(page, '#overall-percent'), '99%');
    assert.equal(await text(page, '#run-phase'), 'Checking the final tablet status');
    assert.equal(await text(page, '#run-current'), 'All planned stages finished; verifying the result…');
    assert.equal(await text(page, '#run-detail'), 'The operation passed all required checks. Refreshing tablet details (up to 30 seconds, including one reconnect). Keep USB connected. Computer sleep protection remains active.');
    assert.equal(await text(page, '#current-percent'), 'Final status check: in progress');
    assert.equal(await text(page, '#progress-count'), '7 of 7 stages complete · stage 7 of 7');

    await p.settle('run', { answer: { facts: INSTALLED, warning: null, verifiedAndroidSlot: 'b' } });
    await waitStage(page, 'done');
    assert.equal(await text(page, '#done-title'), 'Android is running');
    assert.deepEqual(await page.$$eval('#done-body p', (ps) => ps.map((x) => x.textContent)), [
      'Android is installed on slot B and started successfully.',
      'Android stays selected after restart. Your untouched stock system remains on the other slot, and the vendor boot counter falls back to it after repeated failed Android boots.',
    ]);
    assert.equal(await isHidden(page, '#done-warning'), true);
    assert.equal(await isHidden(page, '#done-stock-guide'), true);
    assert.equal(await text(page, '#restart-app'), 'Start again');
    assert.equal(await page.evaluate(() => state.facts.inactive_android_present), true);
    await p.screenshot('done');
    // The run has ended: polling stopped and its events are ignored.
    const polls = (await p.calls()).filter((c) => c.command === 'current_progress').length;
    await page.waitForTimeout(1200);
    assert.equal((await p.calls()).filter((c) => c.command === 'current_progress').length, polls);
    assert.equal(await page.evaluate(() => run.activeRunId), null);
    assert.equal(await isDisabled(page, '#start'), true);
  });
});

test('run: stalled, then not responding on the page clock; three failed polls', async () => {
  await withPage({}, async (p) => {
    await toConfirm(p);
    const { page } = p;
    await page.clock.install({ time: 0 });
    await p.set('run_plan', [{ hold: 'run' }]);
    await p.set('current_progress', [{ answer: null }]);
    const { runId } = await confirmAndStart(p);
    await page.clock.runFor(1000);
    await p.emit('installer://step', progressEvent(runId, { sequence: 1, overallFraction: 0.05 }));
    await page.clock.runFor(28000);
    assert.match(await text(page, '#run-monitor-status'), /^Elapsed: \d+s · current stage: 2\ds\. Progress monitoring is active\.$/);
    await page.clock.runFor(2500);
    assert.match(await text(page, '#run-monitor-status'), /^Elapsed: 3\ds\. No new progress for 30s\. A long stage may still be working; keep USB connected and check the active log if this continues\.$/);
    await p.screenshot('run-stalled');

    // Polls that hang: one call in flight at most, and 15 s without a sign of life.
    await p.set('current_progress', [{ hold: 'poll' }]);
    await page.clock.runFor(1000);
    const before = (await p.calls()).filter((c) => c.command === 'current_progress').length;
    await page.clock.runFor(14000);
    assert.equal((await p.calls()).filter((c) => c.command === 'current_progress').length, before, 'no calls pile up');
    assert.match(await text(page, '#run-monitor-status'), /Progress monitoring is not responding/);
    // An old event of this run is still a sign of life.
    await p.emit('installer://step', progressEvent(runId, { sequence: 1, overallFraction: 0.05 }));
    await page.clock.runFor(500);
    assert.match(await text(page, '#run-monitor-status'), /No new progress for \d+s/);
    await p.settle('poll', { answer: null });

    // Two failures then a success reset the count; a third in a row shows the sentence.
    await p.set('current_progress', [{ error: 'x' }, { error: 'x' }, { answer: null }, { error: 'x' }, { error: 'x' }, { error: 'x' }, { error: 'x' }]);
    for (let i = 0; i < 3; i += 1) await page.clock.runFor(500);
    assert.notEqual(await text(page, '#run-detail'), 'The progress display is temporarily unavailable. The active operation has not been cancelled.');
    for (let i = 0; i < 3; i += 1) await page.clock.runFor(500);
    assert.doesNotMatch(await text(page, '#run-monitor-status'), /not responding/);
    // The line follows on the next tick of the monitor.
    await page.clock.runFor(500);
    assert.equal(await text(page, '#run-detail'), 'The progress display is temporarily unavailable. The active operation has not been cancelled.');
    assert.match(await text(page, '#run-monitor-status'), /Progress monitoring is not responding/);
    await p.screenshot('run-not-responding');

    await p.settle('run', { error: 'The tablet disconnected during the clone. Open recovery before trying again.' });
    await page.waitForFunction(() => !document.getElementById('run-error').hidden);
    assert.equal(await text(page, '#run-monitor-status'), '');
    assert.deepEqual(await visibleStage(page), ['run']);
  }, { clock: false });
});

test('run failure: the error, Inspect recovery status, and fresh storage offered after an app-data refusal', async () => {
  await withPage({}, async (p) => {
    await toConfirm(p);
    const { page } = p;
    await p.set('run_plan', [{ error: 'Existing Android app data could not be checked. Choose fresh Android storage to continue.' }]);
    await p.set('current_progress', [{ answer: null }]);
    await confirmAndStart(p);
    await page.waitForFunction(() => !document.getElementById('run-error').hidden);
    assert.equal(await text(page, '#run-error'), 'Existing Android app data could not be checked. Choose fresh Android storage to continue.');
    assert.equal(await isHidden(page, '#run-recovery'), false);
    assert.equal(await page.evaluate(() => state.storageRefused), true);
    await p.screenshot('run-failed');

    await p.set('pending_recovery', [{ answer: null }]);
    await p.set('refresh_facts', [{ answer: FACTS }]);
    await page.click('#run-recovery');
    await waitStage(page, 'checks');
    await page.click('#to-choose');
    assert.equal(await isHidden(page, '#existing-data-choice'), false, 'fresh storage offered without reusable data');

    // With an interrupted run on record, the inspection opens recovery.
    await page.click('#back-to-checks');
    await page.evaluate(() => show('run'));
    await p.set('pending_recovery', [{ answer: PENDING }]);
    await page.click('#run-recovery');
    await waitStage(page, 'recovery');
    assert.equal(await text(page, '#pending-recovery-detail'), 'Session S-1 reached the inactive-root write on slot B and did not complete.');
  });
});

test('each result page', async () => {
  const cases = [
    ['boot_android', { warning: null }, 'Android is running', ['Android was verified on slot B and started successfully.'], 'Start again'],
    ['install', { warning: 'The tablet could not be read again after the last step.' }, 'Android boot verified', ['Android is installed on slot B and started successfully.'], 'Start again'],
    ['update_stock', { warning: null }, 'Finish the update on your tablet', ['Stock updates have been re-enabled. No firmware update has been installed.', 'Complete the manual steps below, then reconnect to verify the stock version before installing Android.'], 'Reconnect and check version'],
    ['restore', { warning: null }, 'Stock slot restored', ['The inactive root was restored exactly from its original verified backup and read back in full.', 'The selected boot slot was not changed. Android runtime files and app data were retained.'], 'Start again'],
    ['uninstall', { warning: null }, 'Android removed', ['The inactive slot was cloned directly from the untouched running stock root and both complete roots were compared before Android runtime files were removed.', 'The stock backup files were retained. App data was kept.'], 'Start again'],
    ['uninstall-delete', { warning: null }, 'Android removed', [undefined, 'The stock backup files were retained. App data was deleted and its removal verified.'], 'Start again'],
  ];
  for (const [name, answer, title, body, restart] of cases) {
    await withPage({}, async (p) => {
      await connect(p);
      const { page } = p;
      const kind = name.replace('-delete', '');
      const steps = kind === 'uninstall'
        ? [{ kind: 'rebind' }, { kind: 'remove_android_runtime', delete_user_data: name.endsWith('delete') }]
        : [{ kind: 'rebind' }, { kind: 'confirm_android_healthy', android_slot: 'b' }];
      const plan = { kind, steps, confirmation: 'TOKEN-1', summary: `${kind} plan`, stock_update: kind === 'update_stock' ? UPDATE_PLAN.stock_update : undefined };
      await page.evaluate((pl) => showPlanForConfirmation(pl, 'choose'), plan);
      await p.set('run_plan', [{ answer: { facts: null, verifiedAndroidSlot: 'b', ...answer } }]);
      await p.set('current_progress', [{ answer: null }]);
      await confirmAndStart(p, plan);
      await waitStage(page, 'done');
      assert.equal(await text(page, '#done-title'), title, name);
      const shownBody = await page.$$eval('#done-body p', (ps) => ps.map((x) => x.textContent));
      body.forEach((line, i) => { if (line !== undefined) assert.equal(shownBody[i], line, name); });
      assert.equal(await text(page, '#restart-app'), restart);
      assert.equal(await isHidden(page, '#done-warning'), !answer.warning);
      if (answer.warning) assert.equal(await text(page, '#done-warning'), answer.warning);
      assert.equal(await isHidden(page, '#done-stock-guide'), kind !== 'update_stock');
      assert.equal(await page.evaluate(() => state.facts), null, 'facts the program could not read are not kept');
      if (kind === 'boot_android') assert.deepEqual(await stepper(page), ['+Connect', '+Tablet actions', '+Confirm', '+Boot Android', '*Finish']);
      await p.screenshot(`done-${name}`);
      if (name === 'install') {
        await page.click('#restart-app');
        await page.waitForFunction(() => !document.querySelector('section.stage[data-stage="connect"]').hidden);
      }
    });
  }
});

// ---- A failed run, late answers and the activity sweep ----------------------------------

const RUN_CUT = 'The connection to the tablet was interrupted. Leave it connected and use Recovery before trying again.';
const TABLET_GONE = 'The tablet is no longer connected. Return to the first step and reconnect.';

test('a failed run offers Start again beside Inspect recovery status, and a failed inspection keeps why the run failed', async () => {
  await withPage({}, async (p) => {
    await toConfirm(p);
    const { page } = p;
    await p.set('run_plan', [{ hold: 'run' }]);
    await p.set('current_progress', [{ answer: null }]);
    await confirmAndStart(p);
    assert.equal(await page.$eval('#run-restart', (b) => b.getClientRects().length), 0, 'no way back while the run goes on');
    await p.settle('run', { error: RUN_CUT });
    await page.waitForFunction(() => !document.getElementById('run-error').hidden);
    assert.equal(await text(page, '#run-restart'), 'Start again');
    assert.equal(await isHidden(page, '#run-restart'), false);
    assert.equal(await page.$eval('#run-restart', (b) => b.parentElement === document.getElementById('run-recovery').parentElement), true, 'beside Inspect recovery status');

    // No record of the run, and the session is dead: every inspection fails the same way, under
    // the run's own sentence.
    await p.set('pending_recovery', [{ answer: null }]);
    await p.set('refresh_facts', [{ error: TABLET_GONE }]);
    const refreshes = (await p.calls()).filter((c) => c.command === 'refresh_facts').length;
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      await page.click('#run-recovery');
      await page.waitForFunction(
        (n) => window.__bridge.calls.filter((c) => c.command === 'refresh_facts').length === n && !document.getElementById('run-recovery-error').hidden,
        refreshes + attempt,
      );
      assert.equal(await text(page, '#run-recovery-error'), TABLET_GONE);
      assert.equal(await isHidden(page, '#run-error'), false, `attempt ${attempt}`);
      assert.equal(await text(page, '#run-error'), RUN_CUT, `attempt ${attempt}`);
      assert.equal(await page.$eval('#run-error', (e) => !!(e.compareDocumentPosition(document.getElementById('run-recovery-error')) & Node.DOCUMENT_POSITION_FOLLOWING)), true, 'the inspection error is under the run error');
      assert.deepEqual(await visibleStage(page), ['run']);
    }
    await p.screenshot('run-failed-inspection-failed');

    // Start again reloads the document, as the done stage does: the connect stage, a fresh state.
    await page.evaluate(() => {
      window.__beforeReload = true;
    });
    await page.click('#run-restart');
    await page.waitForFunction(() => window.__beforeReload === undefined && typeof state === 'object' && !document.querySelector('section.stage[data-stage="connect"]').hidden);
    assert.equal(await page.evaluate(() => state.facts), null);
    assert.deepEqual(await stepper(page), ['*Connect', 'Tablet actions', 'Checks', 'Choose', 'Confirm', 'Install', 'Finish']);
  });
});

const SLEEP_REFUSED = 'Cannot enable automatic computer-sleep protection. The operation was not started. Keep the computer plugged in and its lid open, check the OS power-management service or policy, then try again. Open the active log for details.';

const overview = (page) =>
  page.evaluate(() => ({
    phase: document.getElementById('run-phase').textContent,
    current: document.getElementById('run-current').textContent,
    detail: document.getElementById('run-detail').textContent,
    stage: document.getElementById('current-percent').textContent,
    // Activity sweeps still running on the stage (a bar without a value).
    sweeping: [...document.querySelectorAll('section[data-stage="run"] progress.bar:indeterminate')].some(
      (bar) => bar.getClientRects().length > 0 && getComputedStyle(bar).animationName !== 'none',
    ),
  }));

test('a failed run shows that it stopped: no final-check or first-check wording, no activity', async () => {
  const cases = [
    ['after the last step reported done', 'The operation stopped before it could finish. Leave the tablet connected, use Recovery if offered, and open the active log for technical details.', async (p, runId) => {
      await p.emit('installer://step', progressEvent(runId, { sequence: 2, index: 6, title: 'Confirm Android is healthy', state: 'done', overallFraction: 1, completedSteps: 7 }));
      assert.match(await text(p.page, '#run-detail'), /^The operation passed all required checks\./);
    }],
    ['before its first step (sleep protection refused)', SLEEP_REFUSED, async () => {}],
  ];
  for (const [name, error, progress] of cases) {
    await withPage({}, async (p) => {
      await toConfirm(p);
      await p.set('run_plan', [{ hold: 'run' }]);
      await p.set('current_progress', [{ answer: null }]);
      const { runId } = await confirmAndStart(p);
      await progress(p, runId);
      const shownBefore = await text(p.page, '#overall-percent');
      await p.settle('run', { error });
      await p.page.waitForFunction(() => !document.getElementById('run-error').hidden);
      assert.equal(await text(p.page, '#run-error'), error, name);
      assert.deepEqual(await overview(p.page), {
        phase: 'Stopped',
        current: 'The operation did not finish',
        detail: '',
        stage: 'Current stage: stopped',
        sweeping: false,
      }, name);
      assert.equal(await text(p.page, '#overall-percent'), shownBefore, `${name}: the progress stays as last shown`);
      await p.screenshot(`run-stopped-${name.split(' ')[0]}`);
    });
  }
});

// A bar without a value, drawn at one moment of its sweep: the red channel along its middle.
async function sweepFrame(p, selector, atMs) {
  await p.page.evaluate((t) => {
    const sheet = document.styleSheets[0];
    if (window.__frozenSweep !== undefined) sheet.deleteRule(window.__frozenSweep);
    window.__frozenSweep = sheet.insertRule(
      `progress.bar:indeterminate, progress.bar:indeterminate::-webkit-progress-bar { animation-play-state: paused !important; animation-delay: -${t}ms !important; }`,
      sheet.cssRules.length,
    );
  }, atMs);
  const png = await p.page.locator(selector).screenshot();
  return p.page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, Math.floor(bitmap.height / 2), bitmap.width, 1).data;
    return Array.from({ length: bitmap.width }, (_, x) => data[4 * x]);
  }, png.toString('base64'));
}

// The shift (pixels, negative to the left) that best lays `earlier` onto `later`.
function sweepShift(earlier, later) {
  const reach = Math.floor(earlier.length / 4);
  let best = { shift: 0, cost: Infinity };
  for (let shift = -reach; shift <= reach; shift += 1) {
    let cost = 0;
    let count = 0;
    for (let x = Math.max(0, -shift); x < earlier.length && x + shift < later.length; x += 1) {
      cost += (earlier[x] - later[x + shift]) ** 2;
      count += 1;
    }
    if (cost / count < best.cost) best = { shift, cost: cost / count };
  }
  return best.shift;
}

test('the activity sweep of a bar without a value runs from right to left', async () => {
  await withPage({}, async (p) => {
    await p.page.evaluate(() => show('run'));
    const width = await p.page.$eval('#current-bar', (bar) => Math.round(bar.getBoundingClientRect().width));
    const first = await sweepFrame(p, '#current-bar', 0);
    const later = await sweepFrame(p, '#current-bar', 100);
    assert.ok(new Set(first).size > 10, 'the bar shows its gradient');
    // 100 ms of a 1.6 s sweep over twice the bar's width: an eighth of the width.
    const shift = sweepShift(first, later);
    assert.ok(Math.abs(shift + width / 8) <= 3, `the sweep moved ${shift} px in 100 ms on a ${width} px bar`);
  });
});

test('a button that starts a command is disabled until its answer, and a late answer opens no stage', async () => {
  const updateReport = { checks: [{ id: 'os', title: 'Stock version', status: 'blocked', detail: 'Wrong stock.', remedy: { kind: 'update_stock', device_os: '3.19.0.1', needed_os: '3.20.0.92' } }] };
  const toChoose = async (p) => {
    await toChecks(p);
    await p.set('pick_backup_dir', [{ answer: '/b' }]);
    await p.page.click('#to-choose');
    await p.page.click('#pick-backup-dir');
    await p.page.waitForFunction(() => !document.getElementById('to-confirm').disabled);
  };
  const toFailedRun = async (p) => {
    await toConfirm(p);
    await p.set('run_plan', [{ error: RUN_CUT }]);
    await p.set('current_progress', [{ answer: null }]);
    await confirmAndStart(p);
    await p.page.waitForFunction(() => !document.getElementById('run-error').hidden);
  };
  const toSource = async (p) => {
    await connect(p);
    await p.set('refresh_facts', [{ answer: FACTS }]);
    await p.set('load_releases', [{ error: 'Could not check for available packages.' }]);
    await p.page.click('#action-install');
    await waitStage(p.page, 'source');
  };
  const backToActions = async (page) => {
    await page.click('#checks-back');
    await waitStage(page, 'actions');
  };
  // [button, command, how the page gets there, how the user leaves meanwhile, the late answer, where the user stays]
  const cases = [
    ['to-confirm', 'build_install_plan', toChoose, async (page) => {
      await page.click('#back-to-checks');
      await backToActions(page);
    }, { answer: INSTALL_PLAN }, 'actions'],
    ['go-update', 'build_update_plan', (p) => toChecks(p, { report: updateReport }), backToActions, { answer: UPDATE_PLAN }, 'actions'],
    ['open-recovery', 'pending_recovery', toChecks, backToActions, { answer: PENDING }, 'actions'],
    ['source-recovery', 'pending_recovery', toSource, async (page) => {
      await page.click('#source-back');
      await waitStage(page, 'actions');
    }, { answer: PENDING }, 'actions'],
    ['restart-stock-recovery', 'restart_stock_for_recovery', (p) => toRecovery(p, { facts: RUNNING }), async (page) => {
      await page.click('#recovery-back');
      await waitStage(page, 'actions');
    }, { answer: FACTS }, 'actions'],
    ['run-recovery', 'pending_recovery', toFailedRun, null, { answer: null }, null],
    ['pick-backup-dir', 'pick_backup_dir', toChoose, null, { answer: '/c' }, null],
    ['pick-restore-primary', 'pick_restore_set', (p) => toRecovery(p, { pending: PENDING }), null, { answer: '/r' }, null],
    ['open-log', 'open_active_log', async () => {}, null, { answer: null }, null],
    ['save-log', 'export_diagnostic_log', async () => {}, null, { answer: null }, null],
    ['open-github', 'open_project_link', async () => {}, null, { answer: null }, null],
    ['open-website', 'open_project_link', async () => {}, null, { answer: null }, null],
  ];
  for (const [button, command, reach, leave, late, stays] of cases) {
    await withPage({}, async (p) => {
      await reach(p);
      const { page } = p;
      const sentBefore = (await p.calls()).filter((c) => c.command === command).length;
      await p.set(command, [{ hold: 'late' }]);
      // A double click.
      await page.evaluate((id) => {
        const element = document.getElementById(id);
        element.click();
        element.click();
      }, button);
      await p.waitHeld('late');
      assert.equal(await isDisabled(page, `#${button}`), true, `${button} while its command runs`);
      assert.equal((await p.calls()).filter((c) => c.command === command).length, sentBefore + 1, `${button}: one call for a double click`);
      if (leave) await leave(page);
      await p.settle('late', late);
      await page.waitForFunction((id) => !commandsInFlight.has(document.getElementById(id)), button);
      if (stays) {
        await page.waitForTimeout(50);
        assert.deepEqual(await visibleStage(page), [stays], `${button}: the late answer opened no stage`);
      }
      if (button === 'to-confirm') assert.equal(await page.evaluate(() => state.plan), null, 'the late plan is not taken');
      // Fresh facts are still stored where they land.
      if (button === 'restart-stock-recovery') assert.equal(await page.evaluate(() => state.facts.android_running), false);
    });
  }
});

test('a failed review card is gone when the recovery stage is entered again', async () => {
  await withPage({}, async (p) => {
    await toRecovery(p, { pending: PENDING });
    const { page } = p;
    await p.set('build_recovery_plan', [{ error: 'The backup folder no longer matches this tablet.' }]);
    await p.set('recovery_review_status', [{ answer: null }]);
    await page.click('#review-recovery');
    await page.waitForFunction(() => !document.getElementById('recovery-error').hidden);
    assert.equal(await isHidden(page, '#recovery-review-progress'), false, 'the failed review shows its card');
    await page.click('#recovery-back');
    await waitStage(page, 'actions');
    await page.click('#actions-recovery');
    await waitStage(page, 'recovery');
    assert.equal(await isHidden(page, '#recovery-review-progress'), true);
    assert.equal(await isHidden(page, '#recovery-error'), true);
  });
});

test('at 1080×820 the whole review card, its timing and its warning, is in view', async () => {
  await withPage({}, async (p) => {
    await toRecovery(p, { pending: PENDING });
    const { page } = p;
    await page.clock.install({ time: 0 });
    await p.set('build_recovery_plan', [{ hold: 'review' }]);
    await p.set('recovery_review_status', [{ answer: null }]);
    await page.evaluate(() => {
      document.querySelector('main').scrollTop = 0;
    });
    await page.click('#review-recovery');
    await p.waitHeld('review');
    await page.clock.runFor(1000);
    assert.equal(await inMainView(page, '#recovery-review-progress'), true, 'the card as the review starts');
    // No answer for 15 s: the warning line fills and the card grows.
    await page.clock.runFor(15000);
    assert.notEqual(await text(page, '#recovery-review-stale'), '');
    for (const id of ['#recovery-review-timing', '#recovery-review-stale', '#recovery-review-progress']) {
      assert.equal(await inMainView(page, id), true, id);
    }
    await p.screenshot('recovery-review-card-in-view');
    await p.settle('review', { error: 'x' });
  });
});

// ---- Recovery stage and its review ----------------------------------------------------

const RESTORE_PLAN = {
  kind: 'restore',
  steps: [
    { kind: 'rebind' },
    { kind: 'verify_restore_backup', slot: 'b' },
    { kind: 'restore_inactive_root', slot: 'b', source_slot: 'b' },
    { kind: 'verify_restored_root', slot: 'b', source_slot: 'b' },
  ],
  confirmation: 'RESTORE-B-9',
  summary: 'Restore slot B from its backup.',
};

async function toRecovery(p, { facts = INSTALLED, pending = null, via = '#actions-recovery' } = {}) {
  await connect(p, { facts, pending });
  await p.set('pending_recovery', [{ answer: pending }]);
  await p.set('refresh_facts', [{ answer: facts }]);
  await p.page.click(via);
  await waitStage(p.page, 'recovery');
}

const recoveryView = (page) =>
  page.evaluate(() => ({
    pending: !document.getElementById('pending-recovery').hidden,
    title: document.querySelector('#pending-recovery h2').textContent,
    detail: document.getElementById('pending-recovery-detail').textContent,
    bridge: !document.getElementById('stock-recovery-bridge').hidden,
    path: document.getElementById('restore-primary-path').textContent,
    pick: document.getElementById('pick-restore-primary').textContent,
    review: document.getElementById('review-recovery').textContent,
    reviewEnabled: !document.getElementById('review-recovery').disabled,
  }));

test('recovery stage: recorded backup, missing backup, and Android running', async () => {
  await withPage({}, async (p) => {
    await toRecovery(p, { pending: { ...PENDING, currentTitle: 'Clone stock slot a to inactive slot b' } });
    assert.deepEqual(await recoveryView(p.page), {
      pending: true,
      title: 'An earlier installation was interrupted',
      detail: 'Session S-1 reached Clone stock slot a to inactive slot b on slot B and did not complete.',
      bridge: false,
      path: 'Recorded backup selected: /backups/r1',
      pick: 'Choose a different backup folder…',
      review: 'Restore inactive slot…',
      reviewEnabled: true,
    });
    await p.screenshot('recovery-pending');
    // The user's own folder differs from the recorded one.
    await p.set('pick_restore_set', [{ answer: '/elsewhere/r1' }]);
    await p.page.click('#pick-restore-primary');
    await p.page.waitForFunction(() => document.getElementById('restore-primary-path').textContent === 'Selected backup: /elsewhere/r1');
    // The program keeps a folder picked under the record on show, and says it holds a set.
    await p.page.click('#recovery-back');
    await p.page.click('#actions-recovery');
    await waitStage(p.page, 'recovery');
    assert.equal((await recoveryView(p.page)).path, 'Selected backup selected: /elsewhere/r1');
  });
  await withPage({}, async (p) => {
    // The recorded folder is gone: the program names it but holds no set.
    await toRecovery(p, { pending: { ...PENDING, restoreSetAvailable: false } });
    const view = await recoveryView(p.page);
    assert.equal(view.path, 'The recorded backup folder is unavailable. Choose its current location.');
    assert.equal(view.pick, 'Choose backup folder…');
    assert.equal(view.reviewEnabled, false, 'a restore needs a backup set');
    await p.page.check('#recovery-uninstall');
    assert.equal((await recoveryView(p.page)).review, 'Review uninstall');
    assert.equal((await recoveryView(p.page)).reviewEnabled, true, 'an uninstall does not');
    await p.page.check('#recovery-delete-data');
    await p.page.uncheck('#recovery-uninstall');
    assert.equal(await p.page.isChecked('#recovery-delete-data'), false);
    assert.equal(await isDisabled(p.page, '#recovery-delete-data'), true);
    assert.equal((await recoveryView(p.page)).reviewEnabled, false);
  });
  await withPage({}, async (p) => {
    await toRecovery(p, { facts: RUNNING });
    let view = await recoveryView(p.page);
    assert.equal(view.bridge, true);
    assert.equal(view.pending, false);
    await p.page.check('#recovery-uninstall');
    assert.equal((await recoveryView(p.page)).reviewEnabled, false, 'stock must be booted first');
    await p.screenshot('recovery-bridge');
    await p.set('restart_stock_for_recovery', [{ error: 'Could not restart the untouched stock system. Leave the tablet connected and open the active log for technical details.' }]);
    await p.page.click('#restart-stock-recovery');
    await p.page.waitForFunction(() => !document.getElementById('recovery-error').hidden);
    assert.equal(await text(p.page, '#restart-stock-recovery-status'), '');
    view = await recoveryView(p.page);
    assert.equal(view.bridge, true, 'the bridge stays for another try');
    assert.equal(await text(p.page, '#restart-stock-recovery'), 'Boot untouched stock slot');
    assert.equal(await isDisabled(p.page, '#restart-stock-recovery'), false);
    await p.set('restart_stock_for_recovery', [{ hold: 'restart' }]);
    await p.page.click('#restart-stock-recovery');
    await p.waitHeld('restart');
    assert.equal(await text(p.page, '#restart-stock-recovery'), 'Returning to stock…');
    assert.equal(await isDisabled(p.page, '#restart-stock-recovery'), true);
    assert.match(await text(p.page, '#restart-stock-recovery-status'), /^Verifying stock, safely shutting down Android/);
    await p.settle('restart', { answer: INSTALLED });
    await p.page.waitForFunction(() => document.getElementById('stock-recovery-bridge').hidden);
    view = await recoveryView(p.page);
    assert.equal(view.reviewEnabled, true);
    assert.equal(await isHidden(p.page, '#recovery-error'), true);
  });
});

// What the recovery stage names, from the record the program answers on entering it and, after a
// pick and a re-entry, the record it answers then. Each answer is one the program gives.
test('recovery stage: the folder line names the folder the program holds, the heading the interrupted run', async (t) => {
  const GONE = { ...PENDING, restoreSetAvailable: false };
  const UNINSTALL = { ...PENDING, planKind: 'uninstall', primaryBackupSet: null, restoreSetAvailable: false };
  const LATER = { ...PENDING, sessionId: 'S-2', primaryBackupSet: '/backups/r2' };
  const UNAVAILABLE = 'The recorded backup folder is unavailable. Choose its current location.';
  const cases = [
    { name: 'recorded folder held', first: PENDING, title: 'An earlier installation was interrupted', path: 'Recorded backup selected: /backups/r1', restore: true },
    { name: 'uninstall, no folder recorded', first: UNINSTALL, title: 'An earlier uninstall was interrupted', path: 'No backup folder chosen.', restore: false },
    { name: 'restore, its folder gone', first: { ...GONE, planKind: 'restore' }, title: 'An earlier restore was interrupted', path: UNAVAILABLE, restore: false },
    { name: 'another kind of run', first: { ...PENDING, planKind: 'update_stock' }, title: 'An earlier operation was interrupted', path: 'Recorded backup selected: /backups/r1', restore: true },
    { name: 'pick kept for its record', first: GONE, again: { ...GONE, restoreSetAvailable: true }, path: 'Selected backup selected: /elsewhere/r1', restore: true },
    { name: 'pick under an earlier record, the new one held', first: PENDING, again: LATER, path: 'Recorded backup selected: /backups/r2', restore: true },
    { name: 'pick under an earlier record, the new folder gone', first: PENDING, again: { ...LATER, restoreSetAvailable: false }, path: UNAVAILABLE, restore: false },
    { name: 'pick with no record, then a record', first: null, again: PENDING, path: 'Recorded backup selected: /backups/r1', restore: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => withPage({}, async (p) => {
      await toRecovery(p, { pending: c.first });
      if (c.again !== undefined) {
        await p.set('pick_restore_set', [{ answer: '/elsewhere/r1' }]);
        await p.page.click('#pick-restore-primary');
        await p.page.waitForFunction(() => document.getElementById('restore-primary-path').textContent === 'Selected backup: /elsewhere/r1');
        await p.page.click('#recovery-back');
        await p.set('pending_recovery', [{ answer: c.again }]);
        await p.page.click('#actions-recovery');
        await waitStage(p.page, 'recovery');
      }
      const view = await recoveryView(p.page);
      if (c.title) assert.equal(view.title, c.title);
      assert.equal(view.path, c.path);
      assert.equal(view.pick, c.restore ? 'Choose a different backup folder…' : 'Choose backup folder…');
      assert.equal(view.reviewEnabled, c.restore);
      await p.screenshot(`recovery-folder-${c.name.replace(/[^a-z]+/g, '-')}`);
    }));
  }
});

test('recovery review: through its phases to the confirm stage, controls locked meanwhile', async () => {
  await withPage({}, async (p) => {
    await toRecovery(p, { pending: PENDING });
    const { page } = p;
    await page.clock.install({ time: 0 });
    await p.set('build_recovery_plan', [{ hold: 'review' }]);
    await p.set('recovery_review_status', [{ answer: null }]);
    await page.click('#review-recovery');
    await p.waitHeld('review');
    const request = (await p.calls()).find((c) => c.command === 'build_recovery_plan').args.request;
    assert.deepEqual(Object.keys(request), ['uninstall', 'deleteAndroidData', 'reviewId']);
    assert.equal(request.uninstall, false);
    assert.equal(request.deleteAndroidData, false);
    assert.match(request.reviewId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(await text(page, '#review-recovery'), 'Reviewing…');
    assert.equal(await page.$eval('#review-recovery', (b) => b.getAttribute('aria-busy')), 'true');
    assert.equal(await isHidden(page, '#recovery-review-spinner'), false);
    for (const id of ['#pick-restore-primary', '#recovery-uninstall', '#recovery-delete-data', '#restart-stock-recovery', '#recovery-back', '#review-recovery']) {
      assert.equal(await isDisabled(page, id), true, id);
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), 'recovery-review-progress');
    assert.equal(await text(page, '#recovery-review-phase'), 'Starting review and waiting for the tablet connection…');

    const phases = [
      ['connecting', 'Reconnecting to the tablet…'],
      ['reading_tablet', 'Reading the tablet’s current system and slot information…'],
      ['waiting_for_stock_boot', 'Waiting for stock reMarkable OS to finish its boot checks…'],
      ['checking_safety', 'Checking the tablet identity and recovery safety gates…'],
      ['reading_recovery_records', 'Reading saved recovery records on this computer…'],
      ['building_plan', 'Preparing the restore or uninstall plan…'],
      ['cleaning_up', 'Finishing the recovery review…'],
    ];
    let sequence = 0;
    for (const [phase, line] of phases) {
      sequence += 1;
      await p.set('recovery_review_status', [{ answer: { requestId: request.reviewId, sequence, phase, idleSeconds: 2 } }]);
      await page.clock.runFor(1000);
      assert.equal(await text(page, '#recovery-review-phase'), line, phase);
      if (phase === 'waiting_for_stock_boot') {
        assert.match(await text(page, '#recovery-review-timing'), /^Elapsed: \ds · Last backend activity: 2s ago$/);
        await p.screenshot('recovery-review');
      }
    }
    // Another review's status and then silence: monitoring lost at 15 s, stalled at 30 s.
    await p.set('recovery_review_status', [{ answer: { requestId: 'someone-else', sequence: 99, phase: 'connecting', idleSeconds: 0 } }]);
    await page.clock.runFor(15000);
    assert.equal(await text(page, '#recovery-review-phase'), 'Finishing the recovery review…');
    assert.equal(await text(page, '#recovery-review-stale'), 'Progress monitoring has stopped responding. This review may be stale. Keep the tablet connected; the review will stop if it cannot finish.');
    await p.set('recovery_review_status', [{ answer: { requestId: request.reviewId, sequence, phase: 'cleaning_up', idleSeconds: 0 } }]);
    await page.clock.runFor(15000);
    assert.equal(await text(page, '#recovery-review-stale'), 'No new backend activity for at least 30 seconds. The review may be stalled; a slow connection or disk can also cause this. Keep the tablet connected while the remaining checks time out.');
    await p.screenshot('recovery-review-stalled');

    await p.settle('review', { answer: RESTORE_PLAN });
    await waitStage(page, 'confirm');
    assert.equal(await text(page, '#token'), 'RESTORE-B-9');
    assert.equal(await text(page, '#confirm-title'), 'Review before anything is written');
    assert.deepEqual(await page.$$eval('#plan .title', (t) => t.map((x) => x.textContent)), [
      'Re-check the tablet and safety gates', 'Verify backup for slot B', 'Restore original slot B', 'Read back restored slot B',
    ]);
    // Back returns to recovery with the plan kept, and the controls unlocked.
    await page.click('#back-to-choose');
    await waitStage(page, 'recovery');
    assert.equal(await page.evaluate(() => state.plan.kind), 'restore');
    for (const id of ['#pick-restore-primary', '#recovery-uninstall', '#restart-stock-recovery', '#recovery-back']) {
      assert.equal(await isDisabled(page, id), false, id);
    }
    assert.equal(await isDisabled(page, '#recovery-delete-data'), true, 'its own state came back');
    assert.equal(await isHidden(page, '#recovery-review-spinner'), true);
  });
});

test('recovery review: the deadline, the program error, and a late answer after leaving', async () => {
  await withPage({}, async (p) => {
    await toRecovery(p, { pending: PENDING });
    const { page } = p;
    await page.clock.install({ time: 0 });
    await p.set('build_recovery_plan', [{ hold: 'review' }]);
    await p.set('recovery_review_status', [{ error: 'status unavailable' }]);
    await page.click('#review-recovery');
    await p.waitHeld('review');
    await page.clock.runFor(194000);
    assert.equal(await isHidden(page, '#recovery-error'), true);
    await page.clock.runFor(1500);
    await page.waitForFunction(() => !document.getElementById('recovery-error').hidden);
    assert.equal(await text(page, '#recovery-error'), 'Recovery review stopped responding. No restore or uninstall has started. Keep the tablet awake and connected, then review again. If it repeats, restart the installer and open the active log.');
    assert.equal(await text(page, '#recovery-review-phase'), 'Review stopped. No restore or uninstall has started.');
    assert.equal(await text(page, '#recovery-review-stale'), '');
    assert.equal(await text(page, '#review-recovery'), 'Restore inactive slot…');
    await p.screenshot('recovery-review-timeout');
    // The plan that arrives after the deadline opens nothing.
    await p.settle('review', { answer: RESTORE_PLAN });
    await page.clock.runFor(1000);
    assert.deepEqual(await visibleStage(page), ['recovery']);

    await p.set('build_recovery_plan', [{ error: 'The backup folder no longer matches this tablet.' }]);
    await page.click('#review-recovery');
    await page.waitForFunction(() => document.getElementById('recovery-error').textContent === 'The backup folder no longer matches this tablet.');
    assert.equal(await isDisabled(page, '#review-recovery'), false);

    // Leaving while a review runs unlocks the controls; its plan never navigates.
    await p.set('build_recovery_plan', [{ hold: 'late' }]);
    await page.click('#review-recovery');
    await p.waitHeld('late');
    await page.evaluate(() => document.getElementById('recovery-back').disabled);
    await page.evaluate(() => showActions());
    await waitStage(page, 'actions');
    await p.settle('late', { answer: RESTORE_PLAN });
    await page.clock.runFor(1000);
    assert.deepEqual(await visibleStage(page), ['actions']);
    assert.equal(await page.evaluate(() => state.plan), null);
    await page.click('#actions-recovery');
    await waitStage(page, 'recovery');
    assert.equal(await isDisabled(page, '#recovery-back'), false);
    assert.equal(await isDisabled(page, '#review-recovery'), false);
  });
});

// ---- The window's minimum size ---------------------------------------------------------

async function inMainView(page, selector) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect();
    const view = document.querySelector('main').getBoundingClientRect();
    // Sub-pixel layout may leave a fraction of a pixel past the edge.
    return box.height > 0 && box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
  }, selector);
}

test('at 900×640 a failing stage keeps its button and its error in view', async () => {
  const MIN = { viewport: { width: 900, height: 640 } };
  await withPage({}, async (p) => {
    const { page } = p;
    await page.fill('#password', 'pw');
    await page.check('#initial-risk');
    await p.set('connect', [{ error: 'Connected to the tablet, but could not read its system information. Wake the tablet and try again.' }]);
    await page.evaluate(() => {
      document.querySelector('main').scrollTop = 0;
    });
    await page.evaluate(() => document.getElementById('connect').click());
    await page.waitForFunction(() => !document.getElementById('connect-error').hidden);
    assert.equal(await inMainView(page, '#connect-error'), true, 'the connect error is in view');
    assert.equal(await inMainView(page, '#connect'), true, 'and so is the button');
    await p.screenshot('connect-error-narrow');
  }, MIN);
  await withPage({}, async (p) => {
    await toRecovery(p, { pending: PENDING });
    const { page } = p;
    assert.deepEqual(await atTop(page), { scrollTop: 0, headingInView: true }, 'the stage opens at its top');
    await p.set('build_recovery_plan', [{ error: 'The backup folder no longer matches this tablet.' }]);
    await p.set('recovery_review_status', [{ answer: null }]);
    await page.evaluate(() => {
      document.querySelector('main').scrollTop = 0;
    });
    await page.evaluate(() => document.getElementById('review-recovery').click());
    await page.waitForFunction(() => !document.getElementById('recovery-error').hidden);
    assert.equal(await inMainView(page, '#recovery-error'), true);
    await p.screenshot('recovery-error-narrow');
  }, MIN);
  await withPage({}, async (p) => {
    await connect(p);
    await p.set('refresh_facts', [{ answer: FACTS }]);
    await p.set('pending_recovery', [{ answer: null }]);
    await p.set('load_releases', [{ error: 'Could not check for available packages. Check your internet connection and try again.' }]);
    await p.page.click('#action-install');
    await waitStage(p.page, 'source');
    assert.equal(await inMainView(p.page, '#source-error'), true);
    assert.equal(await inMainView(p.page, '#retry-manifest'), true);
    await p.screenshot('source-narrow');
  }, MIN);
});

test('at 900×640 the typed token brings Start into view, two-digit stage numbers stay clear of their titles, a failed run shows its way to recovery', async () => {
  const steps = [];
  for (let i = 0; i < 12; i += 1) {
    steps.push(i % 2 ? { kind: 'download', artifact: `part_${i}` } : { kind: 'backup_slot', slot: 'b' });
  }
  const plan = { ...INSTALL_PLAN, steps };
  await withPage({}, async (p) => {
    await toConfirm(p, plan);
    const { page } = p;
    await page.check('#write-risk');
    // The token typed while the plan's top is still in view: Start, below the field, comes up.
    await page.evaluate((token) => {
      document.querySelector('main').scrollTop = 0;
      const field = document.getElementById('confirmation');
      field.value = token;
      field.dispatchEvent(new Event('input'));
    }, plan.confirmation);
    assert.equal(await page.$eval('#start', (b) => b.disabled), false);
    assert.equal(await inMainView(page, '#start'), true, 'the enabled Start is in view');
    await p.screenshot('confirm-token-narrow');

    await p.set('run_plan', [{ hold: 'run' }]);
    await p.set('current_progress', [{ answer: null }]);
    await page.click('#start');
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'run_plan'));
    const { runId } = (await p.calls()).find((c) => c.command === 'run_plan').args;
    await p.emit('installer://step', progressEvent(runId, { sequence: 2, index: 10, total: 12, title: 'Back up inactive stock slot B', overallFraction: 0.8, completedSteps: 10 }));
    const rows = await page.$$eval('#progress li', (items) =>
      items.map((row) => {
        const number = document.createRange();
        number.selectNodeContents(row.querySelector('.num'));
        return [row.querySelector('.num').textContent, number.getBoundingClientRect().right, row.querySelector('.title').getBoundingClientRect().left];
      }),
    );
    assert.equal(rows.length, 12);
    assert.equal(rows[10][0], '11/12');
    for (const [number, right, left] of rows) assert.ok(right <= left, `${number} runs into its title`);
    await p.screenshot('run-two-digit-stages');
    // A failed run: its error and the way to recovery both in view.
    await page.evaluate(() => {
      document.querySelector('main').scrollTop = 0;
    });
    await p.settle('run', { error: 'The operation stopped before it could finish. Leave the tablet connected, use Recovery if offered, and open the active log for technical details.' });
    await page.waitForFunction(() => !document.getElementById('run-error').hidden);
    assert.equal(await inMainView(page, '#run-error'), true, 'the run error is in view');
    assert.equal(await inMainView(page, '#run-recovery'), true, 'and so is Inspect recovery status');
    await p.screenshot('run-failed-narrow');
  }, { viewport: { width: 900, height: 640 } });
});

// What a person reading a stage from its top sees: the column at its top and the heading in view.
async function atTop(page) {
  return page.evaluate(() => {
    const column = document.querySelector('main');
    const heading = document.querySelector('section.stage:not([hidden]) h1');
    const box = heading.getBoundingClientRect();
    const view = column.getBoundingClientRect();
    return { scrollTop: column.scrollTop, headingInView: box.top >= view.top - 1 && box.bottom <= view.bottom + 1 };
  });
}

test('at 900×640 a stage opens at its top', async () => {
  // As many checks as the program reports.
  const report = { release_id: 'r-2', checks: [...CHECKS, ...Array.from({ length: 15 }, (_, i) => ({ id: `c${i}`, title: `Check ${i}`, status: 'pass', detail: 'Fine.' }))] };
  const cases = [
    ['connect', async () => {}],
    ['checks', (p) => toChecks(p, { report })],
    ['choose', async (p) => {
      await toChecks(p, { report });
      await p.page.click('#to-choose');
      await waitStage(p.page, 'choose');
    }],
    ['recovery', (p) => toRecovery(p, { pending: PENDING })],
    ['run', async (p) => {
      await toConfirm(p);
      await p.set('run_plan', [{ hold: 'run' }]);
      await p.set('current_progress', [{ answer: null }]);
      await confirmAndStart(p);
    }],
  ];
  for (const [stage, reach] of cases) {
    await withPage({}, async (p) => {
      await reach(p);
      assert.deepEqual(await visibleStage(p.page), [stage]);
      const scrollable = await p.page.evaluate(() => {
        const column = document.querySelector('main');
        return column.scrollHeight > column.clientHeight;
      });
      assert.equal(scrollable, true, `${stage} is taller than the window, or this proves nothing`);
      assert.deepEqual(await atTop(p.page), { scrollTop: 0, headingInView: true }, stage);
      await p.screenshot(`opens-at-top-${stage}-narrow`);
    }, { viewport: { width: 900, height: 640 } });
  }
});

test('at 900×640 a primary button that becomes usable comes into view', async () => {
  const cases = [
    ['connect', async () => {}, (page) => page.evaluate(() => {
      document.getElementById('initial-risk').click();
      const field = document.getElementById('password');
      field.value = 'pw';
      field.dispatchEvent(new Event('input'));
    })],
    ['to-confirm', async (p) => {
      await toChecks(p);
      await p.page.click('#to-choose');
      await waitStage(p.page, 'choose');
      await p.set('pick_backup_dir', [{ answer: '/b' }]);
    }, (page) => page.evaluate(() => {
      document.getElementById('pick-backup-dir').click();
    })],
    ['review-recovery', async (p) => {
      await toRecovery(p);
      await p.set('pick_restore_set', [{ answer: '/r' }]);
    }, (page) => page.evaluate(() => {
      document.getElementById('pick-restore-primary').click();
    })],
  ];
  for (const [button, reach, act] of cases) {
    await withPage({}, async (p) => {
      await reach(p);
      // The user has read the stage from its top.
      await p.page.evaluate(() => {
        document.querySelector('main').scrollTop = 0;
      });
      assert.equal(await inMainView(p.page, `#${button}`), false, `${button} starts out of view, or this proves nothing`);
      await act(p.page);
      await p.page.waitForFunction((id) => !document.getElementById(id).disabled, button);
      assert.equal(await inMainView(p.page, `#${button}`), true, button);
      await p.screenshot(`usable-in-view-${button}-narrow`);
    }, { viewport: { width: 900, height: 640 } });
  }
});

test('screenshots: the plan review and a run in the dark scheme', async () => {
  await withPage({}, async (p) => {
    await toConfirm(p);
    await p.screenshot('confirm-dark');
    await p.set('run_plan', [{ hold: 'run' }]);
    await p.set('current_progress', [{ answer: null }]);
    const { runId } = await confirmAndStart(p);
    await p.emit('installer://step', progressEvent(runId, { sequence: 2, index: 3, title: 'Clone stock slot a to inactive slot b', detail: 'Copied 1200 MB of 3500 MB', fraction: 0.34, overallFraction: 0.42, completedSteps: 3, bytesPerSecond: 48_000_000 }));
    assert.equal(await text(p.page, '#overall-percent'), '42%');
    await p.page.waitForTimeout(400);
    await p.screenshot('run-dark');
    await p.settle('run', { answer: { facts: INSTALLED, warning: null, verifiedAndroidSlot: 'b' } });
    await waitStage(p.page, 'done');
  }, { colorScheme: 'dark' });
});
