'use strict';
// Tables of cases for the page rules, run with `node --test`.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const L = require(path.join(__dirname, '..', '..', 'ui', 'logic.js'));

const FERRARI = {
  model: 'reMarkable Ferrari',
  compatible: 'remarkable,ferrari fsl,imx8mm',
  os_version: '3.20.0.92',
  kernel_release: '6.1.55-imx8mm',
  quill_library_sha256: 'a'.repeat(64),
  running_slot: 'a',
  android_running: false,
  inactive_android_present: false,
  reusable_android_data_channel: '',
};
const CHIAPPA = { ...FERRARI, model: 'reMarkable Chiappa', compatible: 'remarkable,chiappa fsl,imx93' };
const BLOCKED = 'Open recovery to finish restoring the interrupted installation first.';
const UNAVAILABLE = 'This tablet is not a supported Paper Pro or Paper Pro Move.';
const PENDING = { sessionId: 's1', primaryBackupSet: '/backups/run', targetSlot: 'b' };

function cases(name, table, run) {
  for (const [label, ...row] of table) test(`${name}: ${label}`, () => run(...row));
}

cases(
  'canConnect',
  [
    ['all present', true, '10.11.99.1', 'secret', true],
    ['password of spaces only', true, '10.11.99.1', '   ', true],
    ['risk not acknowledged', false, '10.11.99.1', 'secret', false],
    ['risk truthy but not true', 'yes', '10.11.99.1', 'secret', false],
    ['empty password', true, '10.11.99.1', '', false],
    ['host of spaces', true, '   ', 'secret', false],
    ['host padded with spaces', true, ' 10.11.99.1 ', 'secret', true],
    ['missing host', true, undefined, 'secret', false],
    ['missing password', true, '10.11.99.1', null, false],
  ],
  (risk, host, password, expected) => assert.equal(L.canConnect(risk, host, password), expected),
);

cases(
  'deviceFamily and deviceName',
  [
    ['Paper Pro', FERRARI, 'ferrari', 'Paper Pro'],
    ['Paper Pro Move', CHIAPPA, 'chiappa', 'Paper Pro Move'],
    ['Ferrari without its SoC', { ...FERRARI, compatible: 'remarkable,ferrari' }, null, 'reMarkable tablet'],
    ['Ferrari with the Move SoC', { ...FERRARI, compatible: 'fsl,imx93' }, null, 'reMarkable tablet'],
    ['Chiappa with the Pro SoC', { ...CHIAPPA, compatible: 'fsl,imx8mm' }, null, 'reMarkable tablet'],
    ['model differs in case', { ...FERRARI, model: 'remarkable ferrari' }, null, 'reMarkable tablet'],
    ['model with trailing space', { ...FERRARI, model: 'reMarkable Ferrari ' }, null, 'reMarkable tablet'],
    ['older tablet', { model: 'reMarkable 2.0', compatible: 'fsl,imx7d' }, null, 'reMarkable tablet'],
    ['no facts', null, null, 'reMarkable tablet'],
  ],
  (facts, family, name) => {
    assert.equal(L.deviceFamily(facts), family);
    assert.equal(L.deviceName(facts), name);
  },
);

// Each row: facts, pending record, then [enabled, detail] for stock, android, install, uninstall,
// and the install label.
cases(
  'tabletActions',
  [
    [
      'stock running, nothing installed',
      FERRARI,
      null,
      [false, 'The original stock system is already running.'],
      [false, 'Android is not installed. Install Android first to enable this option.'],
      [true, 'Choose a compatible release, back up stock, and review the installation.'],
      [false, 'Android is not installed. Recovery options are available below.'],
      'Install Android',
    ],
    [
      'stock running, Android on the other slot',
      { ...CHIAPPA, inactive_android_present: true },
      null,
      [false, 'The original stock system is already running.'],
      [true, 'Verify the installed Android, boot its slot, and launch Android. No downloads or reinstallation.'],
      [true, 'Review a new installation on the Android slot. Existing app data is kept when compatible.'],
      [true, 'Restore stock on the Android slot. App data is kept unless you choose to delete it.'],
      'Reinstall or Update Android',
    ],
    [
      'Android running',
      { ...FERRARI, android_running: true },
      null,
      [true, 'Boot the original reMarkable OS slot. Android and its app data stay installed.'],
      [
        false,
        'The Android slot is already active. To reboot into Android, boot stock first, then choose Boot Android.',
      ],
      [true, 'Return to the original stock slot, then choose a release and review the installation.'],
      [true, 'Restore stock on the Android slot. App data is kept unless you choose to delete it.'],
      'Reinstall or Update Android',
    ],
    [
      'Android running with a pending recovery: pending is tested before active',
      { ...FERRARI, android_running: true },
      PENDING,
      [true, 'Boot the original reMarkable OS slot. Android and its app data stay installed.'],
      [false, BLOCKED],
      [false, BLOCKED],
      [false, BLOCKED],
      'Reinstall or Update Android',
    ],
    [
      'installed with a pending recovery',
      { ...FERRARI, inactive_android_present: true },
      PENDING,
      [false, 'The original stock system is already running.'],
      [false, BLOCKED],
      [false, BLOCKED],
      [false, BLOCKED],
      'Reinstall or Update Android',
    ],
    [
      'pending recovery without Android',
      FERRARI,
      {},
      [false, 'The original stock system is already running.'],
      [false, BLOCKED],
      [false, BLOCKED],
      [false, BLOCKED],
      'Install Android',
    ],
    [
      'unsupported tablet, even with Android running',
      { ...FERRARI, compatible: 'remarkable,ferrari', android_running: true },
      PENDING,
      [false, UNAVAILABLE],
      [false, UNAVAILABLE],
      [false, UNAVAILABLE],
      [false, UNAVAILABLE],
      'Reinstall or Update Android',
    ],
    [
      'no facts',
      null,
      null,
      [false, UNAVAILABLE],
      [false, UNAVAILABLE],
      [false, UNAVAILABLE],
      [false, UNAVAILABLE],
      'Install Android',
    ],
    [
      'flags that are truthy but not true count as false',
      { ...FERRARI, android_running: 'true', inactive_android_present: 1 },
      undefined,
      [false, 'The original stock system is already running.'],
      [false, 'Android is not installed. Install Android first to enable this option.'],
      [true, 'Choose a compatible release, back up stock, and review the installation.'],
      [false, 'Android is not installed. Recovery options are available below.'],
      'Install Android',
    ],
  ],
  (facts, pending, stock, android, install, uninstall, label) => {
    const a = L.tabletActions(facts, pending);
    assert.deepEqual([a.stock.enabled, a.stock.detail], stock);
    assert.deepEqual([a.android.enabled, a.android.detail], android);
    assert.deepEqual([a.install.enabled, a.install.detail], install);
    assert.deepEqual([a.uninstall.enabled, a.uninstall.detail], uninstall);
    assert.equal(a.install.label, label);
  },
);

const check = (status, kind) => (kind ? { status, remedy: { kind } } : { status });
cases(
  'canContinueFromChecks',
  [
    ['empty list', [], true],
    ['all pass or warn', [check('pass'), check('warn', 'manual')], true],
    ['blocked with automatic remedy', [check('pass'), check('blocked', 'automatic')], true],
    ['blocked with manual remedy', [check('pass'), check('blocked', 'manual')], false],
    ['blocked with update_stock remedy', [check('blocked', 'update_stock')], false],
    ['blocked with impossible remedy', [check('blocked', 'impossible')], false],
    ['blocked without remedy', [check('blocked')], false],
    ['one bad among automatic ones', [check('blocked', 'automatic'), check('blocked')], false],
    ['not a list', null, false],
  ],
  (checks, expected) => assert.equal(L.canContinueFromChecks(checks), expected),
);

cases(
  'canReviewInstall',
  [
    ['chosen, folder and installable', 'r2', '/b', ['r1', 'r2'], true],
    ['no release chosen', null, '/b', ['r1'], false],
    ['no folder', 'r1', null, ['r1'], false],
    ['empty folder text', 'r1', '', ['r1'], false],
    ['chosen id not installable', 'r3', '/b', ['r1', 'r2'], false],
    ['nothing installable', 'r1', '/b', [], false],
  ],
  (chosen, folder, ids, expected) => assert.equal(L.canReviewInstall(chosen, folder, ids), expected),
);

cases(
  'preferredRelease',
  [
    ['catalog id available wins over the choice', 'r2', 'r1', ['r1', 'r2'], 'r2'],
    ['catalog id not installable keeps the choice', 'r9', 'r1', ['r1', 'r2'], 'r1'],
    ['no catalog id keeps the choice', null, 'r1', ['r1'], 'r1'],
    ['choice no longer available', null, 'r1', ['r2'], null],
    ['neither available', 'r9', 'r8', ['r1'], null],
    ['nothing chosen, catalog available', 'r1', null, ['r1'], 'r1'],
    ['empty list', 'r1', 'r1', [], null],
  ],
  (catalog, current, ids, expected) => assert.equal(L.preferredRelease(catalog, current, ids), expected),
);

cases(
  'canReviewRecovery',
  [
    ['uninstall without backup', null, true, true],
    ['backup without uninstall', '/b/set', false, true],
    ['neither', null, false, false],
    ['empty backup text', '', false, false],
  ],
  (set, uninstall, expected) => assert.equal(L.canReviewRecovery(set, uninstall), expected),
);

cases(
  'preferredRecoveryBackup',
  [
    ['current selection wins', '/mine', { primaryBackupSet: '/recorded' }, '/mine'],
    ['recorded set when nothing selected', null, { primaryBackupSet: '/recorded' }, '/recorded'],
    ['empty selection falls back to the record', '', { primaryBackupSet: '/recorded' }, '/recorded'],
    ['record without a set', null, { primaryBackupSet: null }, null],
    ['record with an empty set', null, { primaryBackupSet: '' }, null],
    ['no record', null, null, null],
  ],
  (current, record, expected) => assert.equal(L.preferredRecoveryBackup(current, record), expected),
);

const PLAN = { kind: 'install', steps: [{ kind: 'rebind' }], confirmation: 'INSTALL-7QX2' };
cases(
  'canStart',
  [
    ['exact token', PLAN, true, 'INSTALL-7QX2', true],
    ['surrounding spaces and tabs', PLAN, true, '  INSTALL-7QX2\t ', true],
    ['surrounding newline', PLAN, true, '\nINSTALL-7QX2\n', true],
    ['different case', PLAN, true, 'install-7qx2', false],
    ['inner space', PLAN, true, 'INSTALL -7QX2', false],
    ['prefix only', PLAN, true, 'INSTALL', false],
    ['risk not acknowledged', PLAN, false, 'INSTALL-7QX2', false],
    ['no plan', null, true, 'INSTALL-7QX2', false],
    ['empty text', PLAN, true, '', false],
  ],
  (plan, risk, typed, expected) => assert.equal(L.canStart(plan, risk, typed), expected),
);

const steps = (...kinds) => kinds.map((kind) => ({ kind }));
const BOOT_KINDS = ['rebind', 'verify_installed_android', 'prepare_stock', 'rebind', 'boot_android', 'confirm_android_healthy'];
cases(
  'progressStages',
  [
    ['no plan', null, []],
    ['no steps', { kind: 'install', steps: [] }, []],
    [
      'boot plan groups into three stages',
      { kind: 'boot_android', steps: steps(...BOOT_KINDS) },
      [
        { key: 'verify', title: 'Verify installed Android', start: 0, end: 2 },
        { key: 'prepare', title: 'Prepare a safe restart', start: 2, end: 4 },
        { key: 'boot', title: 'Start Android', start: 4, end: 6 },
      ],
    ],
    [
      'the same steps in an install plan give one stage each',
      { kind: 'install', steps: steps(...BOOT_KINDS) },
      BOOT_KINDS.map((_, i) => ({ key: `step-${i}`, title: null, start: i, end: i + 1 })),
    ],
    [
      'boot plan without stock preparation',
      { kind: 'boot_android', steps: steps('rebind', 'verify_installed_android', 'boot_android', 'confirm_android_healthy') },
      [
        { key: 'verify', title: 'Verify installed Android', start: 0, end: 2 },
        { key: 'boot', title: 'Start Android', start: 2, end: 4 },
      ],
    ],
    [
      'boot plan keeps ungrouped steps as their own stages, indexes unchanged',
      { kind: 'boot_android', steps: steps('rebind', 'stage_slot_tool', 'verify_installed_android', 'boot_android') },
      [
        { key: 'verify', title: 'Verify installed Android', start: 0, end: 1 },
        { key: 'step-1', title: null, start: 1, end: 2 },
        { key: 'verify', title: 'Verify installed Android', start: 2, end: 3 },
        { key: 'boot', title: 'Start Android', start: 3, end: 4 },
      ],
    ],
  ],
  (plan, expected) => assert.deepEqual(L.progressStages(plan), expected),
);

test('progressStages: stages cover every step in order without gaps', () => {
  const plan = { kind: 'boot_android', steps: steps(...BOOT_KINDS, 'unmask_updater', 'rebind') };
  const stages = L.progressStages(plan);
  let next = 0;
  for (const stage of stages) {
    assert.equal(stage.start, next);
    assert.ok(stage.end > stage.start);
    next = stage.end;
  }
  assert.equal(next, plan.steps.length);
});

cases(
  'progressPercent',
  [
    ['0.999', 0.999, false, 99],
    ['1.0 not complete', 1.0, false, 99],
    ['1.0 complete', 1.0, true, 100],
    ['complete ignores the fraction', 0.2, true, 100],
    ['negative', -0.5, false, 0],
    ['not a number', 'abc', false, 0],
    ['NaN', NaN, false, 0],
    ['infinity', Infinity, false, 0],
    ['numeric text is not a number', '0.5', false, 0],
    ['half', 0.5, false, 50],
    ['rounds down', 0.456, false, 45],
    ['above one', 7, false, 99],
  ],
  (fraction, complete, expected) => assert.equal(L.progressPercent(fraction, complete), expected),
);

cases(
  'formatTransferRate',
  [
    ['1500', 1500, '1.5 kB/s'],
    ['250,000', 250000, '250 kB/s'],
    ['12,345,678', 12345678, '12.3 MB/s'],
    ['999', 999, '999 B/s'],
    ['fractional bytes round to whole', 12.6, '13 B/s'],
    ['exactly 1000', 1000, '1.0 kB/s'],
    ['rounds to nearest tenth', 1260, '1.3 kB/s'],
    ['hundreds show no decimal', 123456, '123 kB/s'],
    ['gigabytes', 2.5e9, '2.5 GB/s'],
    ['no unit beyond GB/s', 5e12, '5000 GB/s'],
    ['zero', 0, null],
    ['negative', -10, null],
    ['not a number', 'fast', null],
    ['null', null, null],
    ['NaN', NaN, null],
    ['infinity', Infinity, null],
  ],
  (rate, expected) => assert.equal(L.formatTransferRate(rate), expected),
);

cases(
  'gb',
  [
    ['just under a gigabyte', 999999999, '1000 MB'],
    ['one gigabyte', 1000000000, '1.0 GB'],
    ['decimal, not binary', 1073741824, '1.1 GB'],
    ['several gigabytes', 2345000000, '2.3 GB'],
    ['megabytes rounded', 1500000, '2 MB'],
    ['small', 400000, '0 MB'],
  ],
  (bytes, expected) => assert.equal(L.gb(bytes), expected),
);

const RELEASE = {
  id: 'r1',
  name: 'Android 1',
  device: 'ferrari',
  requires_base_os: FERRARI.os_version,
  requires_kernel_release: FERRARI.kernel_release,
  requires_quill_sha256: FERRARI.quill_library_sha256,
  host_payload: { size_bytes: 400000000 },
  runtime_rootfs: { size_bytes: 900000000 },
  runtime_overlay: { size_bytes: 50000000 },
};
cases(
  'release compatibility',
  [
    ['exact match', RELEASE, FERRARI, true],
    ['other family', { ...RELEASE, device: 'chiappa' }, FERRARI, false],
    ['newer stock is not compatible', { ...RELEASE, requires_base_os: '3.20.0.93' }, FERRARI, false],
    ['version ordering is not used', { ...RELEASE, requires_base_os: '3.20.0.092' }, FERRARI, false],
    ['other kernel', { ...RELEASE, requires_kernel_release: '6.1.56' }, FERRARI, false],
    ['other display library', { ...RELEASE, requires_quill_sha256: 'b'.repeat(64) }, FERRARI, false],
    ['unsupported tablet', RELEASE, { ...FERRARI, compatible: '' }, false],
    ['no facts', RELEASE, null, false],
  ],
  (release, facts, expected) => {
    assert.equal(L.isInstallable(release, facts), expected);
    assert.deepEqual(L.installableReleases([release], facts).length, expected ? 1 : 0);
  },
);

test('release download size adds the three artifacts in decimal units', () => {
  assert.equal(L.downloadSize(RELEASE), 1350000000);
  assert.equal(L.gb(L.downloadSize(RELEASE)), '1.4 GB');
});

test('installableReleases keeps catalog order', () => {
  const other = { ...RELEASE, id: 'r0', device: 'chiappa' };
  const second = { ...RELEASE, id: 'r2' };
  assert.deepEqual(L.installableReleases([second, other, RELEASE], FERRARI).map((r) => r.id), ['r2', 'r1']);
});

cases(
  'stepTitle',
  [
    [{ kind: 'rebind' }, 'Re-check the tablet and safety gates'],
    [{ kind: 'download', artifact: 'host-payload' }, 'Download host-payload'],
    [{ kind: 'backup_slot', slot: 'b' }, 'Back up inactive stock slot B'],
    [{ kind: 'verify_restore_backup', slot: 'a' }, 'Verify backup for slot A'],
    [{ kind: 'clone_stock_root', source_slot: 'a', target_slot: 'b' }, 'Clone stock slot A to inactive slot B'],
    [{ kind: 'verify_cloned_root', source_slot: 'a', target_slot: 'b' }, 'Verify slot B matches stock slot A'],
    [{ kind: 'restore_inactive_root', slot: 'b', source_slot: 'b' }, 'Restore original slot B'],
    [{ kind: 'restore_inactive_root', slot: 'b', source_slot: 'a' }, 'Seed slot B from current stock slot A'],
    [{ kind: 'verify_restored_root', slot: 'a', source_slot: 'a' }, 'Read back restored slot A'],
    [{ kind: 'verify_restored_root', slot: 'a', source_slot: 'b' }, 'Read back seeded slot A'],
    [{ kind: 'prepare_stock' }, 'Prepare stock update safety'],
    [{ kind: 'verify_inactive_root', slot: 'b' }, 'Check stock baseline on slot B'],
    [{ kind: 'normalize_inactive_filesystem', slot: 'b' }, 'Prepare slot B filesystem'],
    [{ kind: 'verify_inactive_filesystem', slot: 'b' }, 'Verify slot B filesystem'],
    [{ kind: 'compose_android_root', slot: 'b' }, 'Build Android on slot B'],
    [{ kind: 'verify_composed_root', slot: 'b' }, 'Verify slot B'],
    [{ kind: 'verify_installed_android', slot: 'a' }, 'Verify installed Android on slot A'],
    [{ kind: 'stage_slot_tool' }, 'Prepare the slot tool'],
    [{ kind: 'install_runtime_asset', artifact: 'runtime-rootfs' }, 'Install runtime-rootfs'],
    [{ kind: 'settle_existing_android_storage', replace: true }, 'Remove existing Android app data'],
    [{ kind: 'settle_existing_android_storage', replace: false }, 'Check existing Android app data'],
    [{ kind: 'create_android_storage' }, 'Prepare Android storage'],
    [{ kind: 'remove_android_runtime', delete_user_data: true }, 'Remove Android runtime and app data'],
    [{ kind: 'remove_android_runtime', delete_user_data: false }, 'Remove Android runtime and keep app data'],
    [{ kind: 'restore_stock_policy' }, 'Restore normal stock update settings'],
    [{ kind: 'boot_android', android_slot: 'b' }, 'Make Android slot B the default and boot it'],
    [{ kind: 'confirm_android_healthy' }, 'Confirm Android is healthy'],
    [{ kind: 'unmask_updater' }, 'Re-enable stock updates'],
    [{ kind: 'something_new' }, 'something_new'],
  ].map(([step, title]) => [step.kind + (step.slot ? ` ${step.slot}` : ''), step, title]),
  (step, expected) => assert.equal(L.stepTitle(step), expected),
);

test('destructive kinds: exactly the thirteen that change the tablet', () => {
  const changing = [
    'prepare_stock', 'normalize_inactive_filesystem', 'compose_android_root', 'stage_slot_tool',
    'install_runtime_asset', 'settle_existing_android_storage', 'create_android_storage', 'boot_android',
    'unmask_updater', 'clone_stock_root', 'restore_inactive_root', 'remove_android_runtime', 'restore_stock_policy',
  ];
  const harmless = [
    'rebind', 'download', 'backup_slot', 'verify_restore_backup', 'verify_cloned_root', 'verify_restored_root',
    'verify_inactive_root', 'verify_inactive_filesystem', 'verify_composed_root', 'verify_installed_android',
    'confirm_android_healthy',
  ];
  assert.equal(changing.length + harmless.length, 24);
  for (const kind of changing) assert.equal(L.isDestructiveStep({ kind }), true, kind);
  for (const kind of harmless) assert.equal(L.isDestructiveStep({ kind }), false, kind);
  assert.deepEqual([...L.DESTRUCTIVE_STEP_KINDS].sort(), [...changing].sort());
});

test('a display stage is destructive when any of its steps is', () => {
  const plan = { kind: 'boot_android', steps: steps(...BOOT_KINDS) };
  const flags = L.progressStages(plan).map((stage) => L.isDestructiveStage(plan, stage));
  assert.deepEqual(flags, [false, true, true]);
});

test('InstallerLogic publishes the rules on the global scope', () => {
  assert.equal(globalThis.InstallerLogic, L);
  for (const name of [
    'canConnect', 'tabletActions', 'canContinueFromChecks', 'canReviewInstall', 'preferredRelease',
    'canReviewRecovery', 'preferredRecoveryBackup', 'canStart', 'progressStages', 'progressPercent',
    'formatTransferRate',
  ]) {
    assert.equal(typeof L[name], 'function', name);
  }
});
