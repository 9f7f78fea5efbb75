// Pure page rules: they read only their arguments, call no command and touch no element.
// Loaded as a classic script by the page (publishing `InstallerLogic` on the global scope) and
// by `require` in the Node tests. None of these rules is a safety gate: the program re-checks
// every operation itself.
(function (root) {
  'use strict';

  const BLOCKED_TEXT = 'Open recovery to finish restoring the interrupted installation first.';
  const UNAVAILABLE_TEXT = 'This tablet is not a supported Paper Pro or Paper Pro Move.';

  function isNonEmptyText(value) {
    return typeof value === 'string' && value !== '';
  }

  function upper(slot) {
    return String(slot ?? '').toUpperCase();
  }

  function clamp01(value) {
    return Math.min(1, Math.max(0, value));
  }

  function canConnect(riskAcknowledged, host, password) {
    // Only the address is trimmed: a password may legitimately contain spaces.
    return (
      riskAcknowledged === true &&
      typeof host === 'string' &&
      host.trim() !== '' &&
      typeof password === 'string' &&
      password !== ''
    );
  }

  function deviceFamily(facts) {
    if (!facts || typeof facts !== 'object') return null;
    const compatible = typeof facts.compatible === 'string' ? facts.compatible : '';
    if (facts.model === 'reMarkable Ferrari' && compatible.includes('fsl,imx8mm')) return 'ferrari';
    if (facts.model === 'reMarkable Chiappa' && compatible.includes('fsl,imx93')) return 'chiappa';
    return null;
  }

  function deviceName(facts) {
    const family = deviceFamily(facts);
    if (family === 'chiappa') return 'Paper Pro Move';
    if (family === 'ferrari') return 'Paper Pro';
    return 'reMarkable tablet';
  }

  function tabletActions(facts, pendingRecovery) {
    const supported = deviceFamily(facts) !== null;
    const active = !!facts && facts.android_running === true;
    const installed = active || (!!facts && facts.inactive_android_present === true);
    const pending = pendingRecovery !== null && pendingRecovery !== undefined;

    let stockDetail;
    if (!supported) stockDetail = UNAVAILABLE_TEXT;
    else if (active) {
      stockDetail = 'Boot the original reMarkable OS slot. Android and its app data stay installed.';
    } else stockDetail = 'The original stock system is already running.';

    let androidDetail;
    if (!supported) androidDetail = UNAVAILABLE_TEXT;
    else if (pending) androidDetail = BLOCKED_TEXT;
    else if (active) {
      androidDetail =
        'The Android slot is already active. To reboot into Android, boot stock first, then choose Boot Android.';
    } else if (installed) {
      androidDetail =
        'Verify the installed Android, boot its slot, and launch Android. No downloads or reinstallation.';
    } else androidDetail = 'Android is not installed. Install Android first to enable this option.';

    let installDetail;
    if (!supported) installDetail = UNAVAILABLE_TEXT;
    else if (pending) installDetail = BLOCKED_TEXT;
    else if (active) {
      installDetail =
        'Return to the original stock slot, then choose a release and review the installation.';
    } else if (installed) {
      installDetail =
        'Review a new installation on the Android slot. Existing app data is kept when compatible.';
    } else installDetail = 'Choose a compatible release, back up stock, and review the installation.';

    let uninstallDetail;
    if (!supported) uninstallDetail = UNAVAILABLE_TEXT;
    else if (pending) uninstallDetail = BLOCKED_TEXT;
    else if (installed) {
      uninstallDetail =
        'Restore stock on the Android slot. App data is kept unless you choose to delete it.';
    } else uninstallDetail = 'Android is not installed. Recovery options are available below.';

    return {
      stock: { enabled: supported && active, detail: stockDetail },
      android: { enabled: supported && installed && !active && !pending, detail: androidDetail },
      install: {
        enabled: supported && !pending,
        detail: installDetail,
        label: installed ? 'Reinstall or Update Android' : 'Install Android',
      },
      uninstall: { enabled: supported && installed && !pending, detail: uninstallDetail },
    };
  }

  function canContinueFromChecks(checks) {
    if (!Array.isArray(checks)) return false;
    return !checks.some(
      (check) =>
        !!check &&
        check.status === 'blocked' &&
        !(check.remedy && typeof check.remedy === 'object' && check.remedy.kind === 'automatic'),
    );
  }

  function canReviewInstall(chosenId, backupDir, installableIds) {
    return (
      isNonEmptyText(chosenId) &&
      isNonEmptyText(backupDir) &&
      Array.isArray(installableIds) &&
      installableIds.includes(chosenId)
    );
  }

  function preferredRelease(catalogId, currentChoice, availableIds) {
    const available = Array.isArray(availableIds) ? availableIds : [];
    if (isNonEmptyText(catalogId) && available.includes(catalogId)) return catalogId;
    if (isNonEmptyText(currentChoice) && available.includes(currentChoice)) return currentChoice;
    return null;
  }

  function canReviewRecovery(chosenBackupSet, uninstall) {
    return uninstall === true || isNonEmptyText(chosenBackupSet);
  }

  function preferredRecoveryBackup(currentSelection, pendingRecovery) {
    if (isNonEmptyText(currentSelection)) return currentSelection;
    if (pendingRecovery && isNonEmptyText(pendingRecovery.primaryBackupSet)) {
      return pendingRecovery.primaryBackupSet;
    }
    return null;
  }

  // The folder the program holds for a pending record and how the page names it: the user's pick
  // while the record it was picked under is on show, else the record's own folder when the
  // program could take it. "unavailable" only when the record names a folder that is not held.
  function recoveryBackupShown(record, currentSelection, pickedUnder) {
    const recorded = preferredRecoveryBackup(null, record);
    if (record.restoreSetAvailable === true) {
      const picked = pickedUnder === record.sessionId && isNonEmptyText(currentSelection);
      const set = picked ? currentSelection : recorded;
      if (set) return { set, which: set === recorded ? 'recorded' : 'selected' };
    }
    return { set: null, which: recorded ? 'unavailable' : 'none' };
  }

  function canStart(plan, writeRiskAcknowledged, typedText) {
    return (
      !!plan &&
      typeof plan === 'object' &&
      writeRiskAcknowledged === true &&
      typeof typedText === 'string' &&
      typeof plan.confirmation === 'string' &&
      typedText.trim() === plan.confirmation
    );
  }

  function progressStages(plan) {
    if (!plan || !Array.isArray(plan.steps) || plan.steps.length === 0) return [];
    const boot = plan.kind === 'boot_android';
    const stages = [];
    let preparing = false;
    plan.steps.forEach((step, index) => {
      const kind = step && step.kind;
      let key = `step-${index}`;
      let title = null;
      if (boot) {
        if (kind === 'prepare_stock') preparing = true;
        if (kind === 'verify_installed_android' || (kind === 'rebind' && !preparing)) {
          key = 'verify';
          title = 'Verify installed Android';
        } else if (kind === 'prepare_stock' || (kind === 'rebind' && preparing)) {
          key = 'prepare';
          title = 'Prepare a safe restart';
        } else if (kind === 'boot_android' || kind === 'confirm_android_healthy') {
          key = 'boot';
          title = 'Start Android';
        }
      }
      const last = stages[stages.length - 1];
      if (last && last.key === key) last.end = index + 1;
      else stages.push({ key, title, start: index, end: index + 1 });
    });
    return stages;
  }

  function progressPercent(overallFraction, complete) {
    if (complete === true) return 100;
    const fraction = Number.isFinite(overallFraction) ? clamp01(overallFraction) : 0;
    return Math.min(99, Math.floor(fraction * 100));
  }

  const RATE_UNITS = ['B/s', 'kB/s', 'MB/s', 'GB/s'];

  function formatTransferRate(bytesPerSecond) {
    if (!Number.isFinite(bytesPerSecond) || !(bytesPerSecond > 0)) return null;
    let value = bytesPerSecond;
    let unit = 0;
    while (value >= 1000 && unit < RATE_UNITS.length - 1) {
      value /= 1000;
      unit += 1;
    }
    const text =
      unit === 0 || value >= 100 ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
    return `${text} ${RATE_UNITS[unit]}`;
  }

  function gb(bytes) {
    if (bytes >= 1e9) return `${(Math.round((bytes / 1e9) * 10) / 10).toFixed(1)} GB`;
    return `${Math.round(bytes / 1e6)} MB`;
  }

  function isInstallable(release, facts) {
    const family = deviceFamily(facts);
    return (
      family !== null &&
      !!release &&
      release.device === family &&
      release.requires_base_os === facts.os_version &&
      release.requires_kernel_release === facts.kernel_release &&
      release.requires_quill_sha256 === facts.quill_library_sha256
    );
  }

  function installableReleases(releases, facts) {
    return (Array.isArray(releases) ? releases : []).filter((release) => isInstallable(release, facts));
  }

  function downloadSize(release) {
    const size = (artifact) =>
      artifact && Number.isFinite(artifact.size_bytes) ? artifact.size_bytes : 0;
    return size(release.host_payload) + size(release.runtime_rootfs) + size(release.runtime_overlay);
  }

  function stepTitle(step) {
    const s = step || {};
    switch (s.kind) {
      case 'rebind':
        return 'Re-check the tablet and safety gates';
      case 'download':
        return `Download ${s.artifact}`;
      case 'backup_slot':
        return `Back up inactive stock slot ${upper(s.slot)}`;
      case 'verify_restore_backup':
        return `Verify backup for slot ${upper(s.slot)}`;
      case 'clone_stock_root':
        return `Clone stock slot ${upper(s.source_slot)} to inactive slot ${upper(s.target_slot)}`;
      case 'verify_cloned_root':
        return `Verify slot ${upper(s.target_slot)} matches stock slot ${upper(s.source_slot)}`;
      case 'restore_inactive_root':
        return s.slot === s.source_slot
          ? `Restore original slot ${upper(s.slot)}`
          : `Seed slot ${upper(s.slot)} from current stock slot ${upper(s.source_slot)}`;
      case 'verify_restored_root':
        return s.slot === s.source_slot
          ? `Read back restored slot ${upper(s.slot)}`
          : `Read back seeded slot ${upper(s.slot)}`;
      case 'prepare_stock':
        return 'Prepare stock update safety';
      case 'verify_inactive_root':
        return `Check stock baseline on slot ${upper(s.slot)}`;
      case 'normalize_inactive_filesystem':
        return `Prepare slot ${upper(s.slot)} filesystem`;
      case 'verify_inactive_filesystem':
        return `Verify slot ${upper(s.slot)} filesystem`;
      case 'compose_android_root':
        return `Build Android on slot ${upper(s.slot)}`;
      case 'verify_composed_root':
        return `Verify slot ${upper(s.slot)}`;
      case 'verify_installed_android':
        return `Verify installed Android on slot ${upper(s.slot)}`;
      case 'stage_slot_tool':
        return 'Prepare the slot tool';
      case 'install_runtime_asset':
        return `Install ${s.artifact}`;
      case 'settle_existing_android_storage':
        return s.replace === true
          ? 'Remove existing Android app data'
          : 'Check existing Android app data';
      case 'create_android_storage':
        return 'Prepare Android storage';
      case 'remove_android_runtime':
        return s.delete_user_data === true
          ? 'Remove Android runtime and app data'
          : 'Remove Android runtime and keep app data';
      case 'restore_stock_policy':
        return 'Restore normal stock update settings';
      case 'boot_android':
        return `Make Android slot ${upper(s.android_slot)} the default and boot it`;
      case 'confirm_android_healthy':
        return 'Confirm Android is healthy';
      case 'unmask_updater':
        return 'Re-enable stock updates';
      default:
        return String(s.kind ?? '');
    }
  }

  // The kinds whose steps change the tablet; checking a slot must never count as changing it.
  const DESTRUCTIVE_STEP_KINDS = Object.freeze([
    'prepare_stock',
    'normalize_inactive_filesystem',
    'compose_android_root',
    'stage_slot_tool',
    'install_runtime_asset',
    'settle_existing_android_storage',
    'create_android_storage',
    'boot_android',
    'unmask_updater',
    'clone_stock_root',
    'restore_inactive_root',
    'remove_android_runtime',
    'restore_stock_policy',
  ]);

  function isDestructiveStep(step) {
    return !!step && DESTRUCTIVE_STEP_KINDS.includes(step.kind);
  }

  function isDestructiveStage(plan, stage) {
    if (!plan || !Array.isArray(plan.steps) || !stage) return false;
    return plan.steps.slice(stage.start, stage.end).some(isDestructiveStep);
  }

  // ---- Run monitor rules ----------------------------------------------------------------

  const MAX_SEQUENCE = Number.MAX_SAFE_INTEGER;
  const NOT_RESPONDING_MS = 15000;
  const STALLED_S = 30;

  function isIntegerIn(value, low, high) {
    return Number.isInteger(value) && value >= low && value <= high;
  }

  // Judges one progress event (pushed or polled) against the run as shown so far: `run` holds
  // `runId`, `sequence` (last accepted) and `rendered` (highest overall fraction shown). The
  // answer says whether the event is a sign of life and, when accepted, its completed-step count
  // and overall fraction.
  function judgeProgressEvent(run, event, planStepCount) {
    const refused = { alive: false, accepted: false };
    if (!run || run.runId === null || run.runId === undefined) return refused;
    if (!event || typeof event !== 'object' || event.runId !== run.runId) return refused;
    if (!isIntegerIn(event.sequence, 1, MAX_SEQUENCE)) return refused;
    const alive = { alive: true, accepted: false };
    if (!(event.sequence > run.sequence)) return alive;
    const { index, total } = event;
    if (!Number.isInteger(index) || !Number.isInteger(total) || total < 1) return alive;
    if (index < 0 || index >= total || total !== planStepCount) return alive;
    const done = event.state === 'done';
    const completed = Number.isInteger(event.completedSteps)
      ? event.completedSteps
      : index + (done ? 1 : 0);
    let overall;
    if (Number.isFinite(event.overallFraction)) overall = clamp01(event.overallFraction);
    else {
      const within = done ? 1 : Number.isFinite(event.fraction) ? event.fraction : 0;
      overall = clamp01((index + within) / total);
    }
    // A late poll answer never moves the view backwards.
    if (overall < run.rendered - 2 ** -52) return alive;
    return { alive: true, accepted: true, completed, overall };
  }

  // The monitor line from the run's clock times (milliseconds of one monotonic clock).
  function runMonitorText(now, times) {
    const seconds = (since) => Math.max(0, Math.floor((now - since) / 1000));
    const elapsed = seconds(times.startedAt);
    if (now - times.responseAt >= NOT_RESPONDING_MS || times.pollFailures >= 3) {
      return `Elapsed: ${elapsed}s. Progress monitoring is not responding. The operation has not been cancelled; keep USB connected and check the active log.`;
    }
    const idle = seconds(times.changedAt);
    if (idle >= STALLED_S) {
      return `Elapsed: ${elapsed}s. No new progress for ${idle}s. A long stage may still be working; keep USB connected and check the active log if this continues.`;
    }
    return `Elapsed: ${elapsed}s · current stage: ${seconds(times.stageStartedAt)}s. Progress monitoring is active.`;
  }

  const PHASES = [
    [['download'], 'Downloading and verifying release files'],
    [['backup_slot'], 'Creating the verified inactive-root backup'],
    [['verify_restore_backup'], 'Checking the stock backup'],
    [['prepare_stock'], 'Securing stock update state'],
    [['clone_stock_root'], 'Cloning stock to the inactive slot'],
    [['verify_cloned_root'], 'Comparing both complete stock roots'],
    [['restore_inactive_root'], 'Preparing the inactive system slot'],
    [['verify_restored_root'], 'Reading the inactive slot back'],
    [
      ['verify_inactive_root', 'normalize_inactive_filesystem', 'verify_inactive_filesystem'],
      'Validating the stock foundation',
    ],
    [
      ['install_runtime_asset', 'create_android_storage', 'stage_slot_tool'],
      'Installing the Android runtime',
    ],
    [['compose_android_root'], 'Building the Android system'],
    [['verify_composed_root', 'verify_installed_android'], 'Verifying the Android installation'],
    [['boot_android'], 'Restarting into Android'],
    [['confirm_android_healthy'], 'Waiting for Android to become ready'],
    [['remove_android_runtime'], 'Removing the Android runtime'],
    [['restore_stock_policy', 'unmask_updater'], 'Restoring stock update settings'],
  ];

  function progressPhase(step) {
    if (!step || typeof step !== 'object') return 'Working through the installation plan';
    const found = PHASES.find(([kinds]) => kinds.includes(step.kind));
    return found ? found[1] : 'Re-checking the tablet and safety gates';
  }

  const InstallerLogic = Object.freeze({
    canConnect,
    tabletActions,
    canContinueFromChecks,
    canReviewInstall,
    preferredRelease,
    canReviewRecovery,
    preferredRecoveryBackup,
    recoveryBackupShown,
    canStart,
    progressStages,
    progressPercent,
    formatTransferRate,
    // Display helpers the wiring script shares with the rules above.
    deviceFamily,
    deviceName,
    gb,
    isInstallable,
    installableReleases,
    downloadSize,
    stepTitle,
    DESTRUCTIVE_STEP_KINDS,
    isDestructiveStep,
    isDestructiveStage,
    judgeProgressEvent,
    runMonitorText,
    progressPhase,
  });

  root.InstallerLogic = InstallerLogic;
  if (typeof module === 'object' && module && module.exports) module.exports = InstallerLogic;
})(typeof globalThis !== 'undefined' ? globalThis : this);
