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

// The program holds the user's pick while the record it was picked under is on show, else the
// record's own folder when there; `restoreSetAvailable` says whether it holds one.
const HELD = { sessionId: 'J', primaryBackupSet: '/recorded', restoreSetAvailable: true };
cases(
  'recoveryBackupShown',
  [
    ['the recorded folder, nothing picked', HELD, null, null, { set: '/recorded', which: 'recorded' }],
    ['a pick under this record', HELD, '/mine', 'J', { set: '/mine', which: 'selected' }],
    ['a pick of the recorded folder itself', HELD, '/recorded', 'J', { set: '/recorded', which: 'recorded' }],
    ['a pick under another record', HELD, '/mine', 'I', { set: '/recorded', which: 'recorded' }],
    ['a pick while no record was known', HELD, '/mine', null, { set: '/recorded', which: 'recorded' }],
    ['a pick under this record, which names no folder', { ...HELD, primaryBackupSet: null }, '/mine', 'J', { set: '/mine', which: 'selected' }],
    ['the recorded folder gone', { ...HELD, restoreSetAvailable: false }, null, null, { set: null, which: 'unavailable' }],
    ['the recorded folder gone, a pick under another record', { ...HELD, restoreSetAvailable: false }, '/mine', 'I', { set: null, which: 'unavailable' }],
    ['no folder recorded, none held', { ...HELD, primaryBackupSet: null, restoreSetAvailable: false }, '/mine', 'I', { set: null, which: 'none' }],
    ['a set held but absent from the answer', { ...HELD, restoreSetAvailable: undefined }, '/mine', 'J', { set: null, which: 'unavailable' }],
  ],
  (record, selection, pickedUnder, expected) =>
    assert.deepEqual(L.recoveryBackupShown(record, selection, pickedUnder), expected),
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
    'canReviewRecovery', 'preferredRecoveryBackup', 'recoveryBackupShown', 'canStart', 'progressStages', 'progressPercent',
    'formatTransferRate',
  ]) {
    assert.equal(typeof L[name], 'function', name);
  }
});

// ---- Run monitor rules ------------------------------------------------------------------

const RUN = 'run-1';
const event = (fields) => ({
  runId: RUN,
  sequence: 1,
  index: 0,
  total: 3,
  title: 'Download host payload',
  state: 'running',
  detail: '',
  fraction: 0.5,
  overallFraction: 0.1,
  completedSteps: 0,
  bytesPerSecond: null,
  ...fields,
});
const shown = (fields) => ({ runId: RUN, sequence: 0, rendered: -1, ...fields });

cases(
  'judgeProgressEvent refuses',
  [
    ['no active run', shown({ runId: null }), event({}), false],
    ['another run', shown(), event({ runId: 'run-2' }), false],
    ['sequence 0', shown(), event({ sequence: 0 }), false],
    ['sequence -1', shown(), event({ sequence: -1 }), false],
    ['fractional sequence', shown(), event({ sequence: 1.5 }), false],
    ['sequence 2^53', shown(), event({ sequence: 2 ** 53 }), false],
    ['sequence as text', shown(), event({ sequence: '2' }), false],
    ['repeated sequence', shown({ sequence: 4 }), event({ sequence: 4 }), true],
    ['older sequence', shown({ sequence: 4 }), event({ sequence: 3 }), true],
    ['total differs from the plan', shown(), event({ total: 4 }), true],
    ['index at total', shown(), event({ index: 3 }), true],
    ['negative index', shown(), event({ index: -1 }), true],
    ['total 0', shown(), event({ total: 0, index: 0 }), true],
    ['overall going back', shown({ sequence: 2, rendered: 0.5 }), event({ sequence: 3, overallFraction: 0.4 }), true],
  ],
  (run, ev, alive) => {
    const verdict = L.judgeProgressEvent(run, ev, 3);
    assert.equal(verdict.accepted, false);
    assert.equal(verdict.alive, alive);
  },
);

cases(
  'judgeProgressEvent accepts',
  [
    ['first event', shown(), event({}), 0, 0.1],
    ['largest safe sequence', shown(), event({ sequence: 2 ** 53 - 1 }), 0, 0.1],
    ['a skipped sequence', shown({ sequence: 1 }), event({ sequence: 7 }), 0, 0.1],
    ['equal overall', shown({ sequence: 2, rendered: 0.5 }), event({ sequence: 3, overallFraction: 0.5 }), 0, 0.5],
    ['overall clamped', shown(), event({ overallFraction: 1.7 }), 0, 1],
    ['overall from the step when absent', shown(), event({ index: 1, overallFraction: null, fraction: 0.5 }), 0, 0.5],
    ['overall of a done step', shown(), event({ index: 2, state: 'done', overallFraction: undefined, completedSteps: undefined }), 3, 1],
    ['completed from the index', shown(), event({ index: 1, completedSteps: null }), 1, 0.1],
  ],
  (run, ev, completed, overall) => {
    const verdict = L.judgeProgressEvent(run, ev, 3);
    assert.equal(verdict.accepted, true);
    assert.equal(verdict.completed, completed);
    assert.equal(verdict.overall, overall);
  },
);

test('judgeProgressEvent: out-of-order events settle on the newest, never backwards', () => {
  // Pushed 1, 3, polled 2 (late), pushed 5 with a lower overall, then 4.
  const arrivals = [
    event({ sequence: 1, overallFraction: 0.1 }),
    event({ sequence: 3, overallFraction: 0.3 }),
    event({ sequence: 2, overallFraction: 0.2 }),
    event({ sequence: 5, overallFraction: 0.25 }),
    event({ sequence: 4, overallFraction: 0.4 }),
  ];
  const run = shown();
  const accepted = [];
  for (const ev of arrivals) {
    const verdict = L.judgeProgressEvent(run, ev, 3);
    if (!verdict.accepted) continue;
    run.sequence = ev.sequence;
    run.rendered = Math.max(run.rendered, verdict.overall);
    accepted.push(ev.sequence);
  }
  // The dropped 5 did not record its sequence, so 4 is still taken.
  assert.deepEqual(accepted, [1, 3, 4]);
  assert.equal(run.rendered, 0.4);
});

cases(
  'runMonitorText',
  [
    ['active', 12500, { startedAt: 0, changedAt: 10000, responseAt: 12000, stageStartedAt: 9000, pollFailures: 0 }, 'Elapsed: 12s · current stage: 3s. Progress monitoring is active.'],
    ['stalled at 30 s without new progress', 40000, { startedAt: 0, changedAt: 10000, responseAt: 39900, stageStartedAt: 0, pollFailures: 0 }, 'Elapsed: 40s. No new progress for 30s. A long stage may still be working; keep USB connected and check the active log if this continues.'],
    ['not stalled at 29.9 s', 39900, { startedAt: 0, changedAt: 10000, responseAt: 39900, stageStartedAt: 10000, pollFailures: 0 }, 'Elapsed: 39s · current stage: 29s. Progress monitoring is active.'],
    ['not responding at 15 s without a sign of life', 25000, { startedAt: 0, changedAt: 10000, responseAt: 10000, stageStartedAt: 0, pollFailures: 0 }, 'Elapsed: 25s. Progress monitoring is not responding. The operation has not been cancelled; keep USB connected and check the active log.'],
    ['responding at 14.9 s', 24900, { startedAt: 0, changedAt: 10000, responseAt: 10001, stageStartedAt: 10000, pollFailures: 0 }, 'Elapsed: 24s · current stage: 14s. Progress monitoring is active.'],
    ['not responding after three failed polls', 5000, { startedAt: 0, changedAt: 4000, responseAt: 4900, stageStartedAt: 0, pollFailures: 3 }, 'Elapsed: 5s. Progress monitoring is not responding. The operation has not been cancelled; keep USB connected and check the active log.'],
    ['two failed polls are not enough', 5000, { startedAt: 0, changedAt: 4000, responseAt: 4900, stageStartedAt: 0, pollFailures: 2 }, 'Elapsed: 5s · current stage: 5s. Progress monitoring is active.'],
    ['not responding wins over stalled', 50000, { startedAt: 0, changedAt: 0, responseAt: 20000, stageStartedAt: 0, pollFailures: 0 }, 'Elapsed: 50s. Progress monitoring is not responding. The operation has not been cancelled; keep USB connected and check the active log.'],
  ],
  (now, times, expected) => assert.equal(L.runMonitorText(now, times), expected),
);

cases(
  'progressPhase',
  [
    ['no step', undefined, 'Working through the installation plan'],
    ['download', { kind: 'download' }, 'Downloading and verifying release files'],
    ['filesystem', { kind: 'normalize_inactive_filesystem' }, 'Validating the stock foundation'],
    ['slot tool', { kind: 'stage_slot_tool' }, 'Installing the Android runtime'],
    ['installed Android', { kind: 'verify_installed_android' }, 'Verifying the Android installation'],
    ['unmask', { kind: 'unmask_updater' }, 'Restoring stock update settings'],
    ['rebind', { kind: 'rebind' }, 'Re-checking the tablet and safety gates'],
    ['storage settle', { kind: 'settle_existing_android_storage' }, 'Re-checking the tablet and safety gates'],
  ],
  (step, expected) => assert.equal(L.progressPhase(step), expected),
);

// ---- Recovery review monitor ------------------------------------------------------------

const RecoveryReview = require(path.join(__dirname, '..', '..', 'ui', 'recovery-review.js'));

// A fake clock and timer, and a bridge whose calls stay pending until the test settles them.
function reviewFixture() {
  const f = { time: 1000, timers: new Map(), nextTimer: 1, calls: [], updates: [], busy: [] };
  f.invoke = (command, args) =>
    new Promise((resolve, reject) => f.calls.push({ command, args, resolve, reject }));
  f.monitor = RecoveryReview.create(
    f.invoke,
    (display) => f.updates.push(display),
    (busy) => f.busy.push(busy),
    {
      now: () => f.time,
      every: (callback) => {
        const id = f.nextTimer++;
        f.timers.set(id, callback);
        return id;
      },
      cancel: (id) => f.timers.delete(id),
      newId: () => 'review-1',
    },
  );
  f.pending = (command) => f.calls.filter((c) => c.command === command && !c.settled);
  f.answer = async (command, value) => {
    const call = f.pending(command)[0];
    call.settled = true;
    call.resolve(value);
    await new Promise((r) => setImmediate(r));
  };
  f.failCall = async (command, error) => {
    const call = f.pending(command)[0];
    call.settled = true;
    call.reject(error);
    await new Promise((r) => setImmediate(r));
  };
  // Advances the clock second by second, running the timer like the page would.
  f.advance = async (ms) => {
    for (let left = ms; left > 0; left -= 1000) {
      f.time += Math.min(1000, left);
      for (const callback of [...f.timers.values()]) callback();
      await new Promise((r) => setImmediate(r));
    }
  };
  f.last = () => f.updates[f.updates.length - 1];
  return f;
}

const REQUEST = { uninstall: true, deleteAndroidData: false };
// Observes a review's outcome from the start, so an early rejection is never left unhandled.
const observe = (promise) =>
  promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
const REVIEW_PLAN = { kind: 'uninstall', steps: [], confirmation: 'UNINSTALL-1', summary: '' };

test('recovery review: sends its identity, yields the plan and unlocks', async () => {
  const f = reviewFixture();
  const result = f.monitor.start(REQUEST);
  assert.equal(f.monitor.isRunning(), true);
  assert.deepEqual(f.busy, [true]);
  assert.deepEqual(f.calls.map((c) => c.command), ['build_recovery_plan', 'recovery_review_status']);
  assert.deepEqual(f.calls[0].args, { request: { uninstall: true, deleteAndroidData: false, reviewId: 'review-1' } });
  assert.deepEqual(f.last(), { phase: 'waiting_for_session', elapsedSeconds: 0, idleSeconds: 0, stale: false, monitorLost: false });
  await f.answer('build_recovery_plan', REVIEW_PLAN);
  assert.deepEqual(await result, REVIEW_PLAN);
  assert.deepEqual(f.busy, [true, false]);
  assert.equal(f.monitor.isRunning(), false);
  assert.equal(f.timers.size, 0);
});

test('recovery review: a second start yields null at once and sends nothing', async () => {
  const f = reviewFixture();
  f.monitor.start(REQUEST);
  const sent = f.calls.length;
  assert.equal(await f.monitor.start(REQUEST), null);
  assert.equal(f.calls.length, sent);
  assert.deepEqual(f.busy, [true]);
});

test('recovery review: status answers in sequence order, idle time and stale results ignored', async () => {
  const f = reviewFixture();
  f.monitor.start(REQUEST);
  await f.advance(2000);
  // Still the first poll in flight: the ticks sent no second status call.
  assert.equal(f.pending('recovery_review_status').length, 1);
  await f.answer('recovery_review_status', { requestId: 'review-1', sequence: 2, phase: 'reading_tablet', idleSeconds: 12 });
  assert.equal(f.last().phase, 'reading_tablet');
  assert.equal(f.last().idleSeconds, 12, 'the program idle time is shown at once');

  // Another review's answer, an older sequence, a bad sequence and null change nothing.
  for (const stale of [
    { requestId: 'review-0', sequence: 9, phase: 'building_plan', idleSeconds: 0 },
    { requestId: 'review-1', sequence: 1, phase: 'connecting', idleSeconds: 0 },
    { requestId: 'review-1', sequence: 2 ** 53, phase: 'building_plan', idleSeconds: 0 },
    { requestId: 'review-1', sequence: 3.5, phase: 'building_plan', idleSeconds: 0 },
    null,
  ]) {
    await f.advance(1000);
    await f.answer('recovery_review_status', stale);
    assert.equal(f.last().phase, 'reading_tablet');
  }
  // Same sequence: contact refreshed, activity time not.
  const idleBefore = f.last().idleSeconds;
  await f.advance(1000);
  await f.answer('recovery_review_status', { requestId: 'review-1', sequence: 2, phase: 'building_plan', idleSeconds: 0 });
  assert.equal(f.last().phase, 'reading_tablet');
  assert.equal(f.last().idleSeconds, idleBefore + 1);
  // A future idle time cannot make old work look fresh; a negative one counts as 0.
  await f.advance(1000);
  await f.answer('recovery_review_status', { requestId: 'review-1', sequence: 3, phase: 'checking_safety', idleSeconds: -5 });
  assert.equal(f.last().idleSeconds, 0);
});

test('recovery review: monitor lost at 15 s without an answer, stale at 30 s without activity', async () => {
  const f = reviewFixture();
  f.monitor.start(REQUEST);
  await f.failCall('recovery_review_status', 'gone');
  await f.advance(14000);
  assert.equal(f.last().monitorLost, false);
  await f.advance(1000);
  assert.equal(f.last().monitorLost, true);
  // An accepted answer with the same sequence restores contact but not activity.
  await f.failCall('recovery_review_status', 'gone');
  await f.advance(1000);
  await f.answer('recovery_review_status', { requestId: 'review-1', sequence: 0, phase: 'x', idleSeconds: 0 });
  assert.equal(f.last().monitorLost, false);
  await f.advance(13000);
  assert.equal(f.last().stale, false);
  await f.advance(1000);
  assert.equal(f.last().stale, true);
  assert.equal(f.monitor.isRunning(), true, 'neither stops the review');
});

test('recovery review: the deadline ends it, and a plan after the deadline is discarded', async () => {
  const f = reviewFixture();
  let outcome = observe(f.monitor.start(REQUEST));
  await f.advance(194000);
  assert.equal(f.monitor.isRunning(), true);
  await f.advance(1000);
  assert.deepEqual(await outcome, { error: RecoveryReview.TIMEOUT_MESSAGE });
  assert.equal(f.monitor.isRunning(), false);
  await f.answer('build_recovery_plan', REVIEW_PLAN);
  assert.deepEqual(f.busy, [true, false]);

  // The window was suspended: no tick ran, the plan arrives at 196 s.
  const g = reviewFixture();
  outcome = observe(g.monitor.start(REQUEST));
  g.time += 196000;
  await g.answer('build_recovery_plan', REVIEW_PLAN);
  assert.deepEqual(await outcome, { error: RecoveryReview.TIMEOUT_MESSAGE });
});

test('recovery review: the program error ends it; abandon yields null and ignores the late answer', async () => {
  const f = reviewFixture();
  const failed = observe(f.monitor.start(REQUEST));
  await f.failCall('build_recovery_plan', 'Recovery checks failed.');
  assert.deepEqual(await failed, { error: 'Recovery checks failed.' });

  const g = reviewFixture();
  const abandoned = g.monitor.start(REQUEST);
  g.monitor.abandon();
  assert.equal(await abandoned, null);
  assert.deepEqual(g.busy, [true, false]);
  const updates = g.updates.length;
  await g.answer('recovery_review_status', { requestId: 'review-1', sequence: 5, phase: 'building_plan', idleSeconds: 0 });
  await g.answer('build_recovery_plan', REVIEW_PLAN);
  assert.equal(g.updates.length, updates);
  assert.deepEqual(g.busy, [true, false]);
  assert.equal(g.timers.size, 0);
});

test('recovery review: a review abandoned while it starts sends no plan request', async () => {
  let monitor;
  const sent = [];
  monitor = RecoveryReview.create(
    (command) => {
      sent.push(command);
      return new Promise(() => {});
    },
    () => {},
    (busy) => {
      if (busy) monitor.abandon();
    },
    { now: () => 0, every: () => 1, cancel: () => {}, newId: () => 'r' },
  );
  assert.equal(await monitor.start(REQUEST), null);
  assert.deepEqual(sent, []);
});

test('recovery review: answers of another review or an older sequence never count as contact', async () => {
  for (const stale of [
    { requestId: 'review-1', sequence: 2, phase: 'connecting', idleSeconds: 0 },
    { requestId: 'review-0', sequence: 9, phase: 'connecting', idleSeconds: 0 },
  ]) {
    const f = reviewFixture();
    f.monitor.start(REQUEST);
    await f.answer('recovery_review_status', { requestId: 'review-1', sequence: 3, phase: 'reading_tablet', idleSeconds: 0 });
    for (let i = 0; i < 15; i += 1) {
      await f.advance(1000);
      await f.answer('recovery_review_status', stale);
    }
    assert.equal(f.last().monitorLost, true);
    assert.equal(f.last().phase, 'reading_tablet');
  }
});
