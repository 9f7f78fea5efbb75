'use strict';
// Wiring of the page: the bridge to the program, the page state, the stage switch and the
// stages' controls. Decisions about what to offer live in logic.js (InstallerLogic).

/*
 * Page bridge.
 *
 * The desktop shell registers a WebKit script message handler with reply named "verdane".
 * Every command call posts ONE string, the JSON text of {"id", "command", "args"}:
 *   id      a number, unique per page load, increasing from 1
 *   command the command name, e.g. "connect"
 *   args    the object of camelCase arguments ({} when the command takes none)
 * window.webkit.messageHandlers.verdane.postMessage(text) returns a Promise that resolves with
 * the command's answer as a JavaScript value (null, a string, an object...) or rejects with an
 * Error whose message is the command's failure text. The bridge hands that text (a string) to
 * the caller's rejection handler.
 *
 * Once the page has wired itself up it posts {"id", "command": "ready", "args": {}}. This is a
 * notification, not a command: the shell answers it with null and only from then on delivers
 * pushed events (queueing any that come earlier), by evaluating
 *   window.__verdaneEmit(name, payload)
 * with the event name (e.g. "installer://step") and its JSON payload as a JavaScript value.
 */
const bridge = (() => {
  const listeners = new Map();
  let nextId = 1;

  function handler() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.verdane ? handlers.verdane : null;
  }

  function post(command, args) {
    const target = handler();
    if (!target) return Promise.reject(new Error(''));
    const message = JSON.stringify({ id: nextId++, command, args: args || {} });
    try {
      return Promise.resolve(target.postMessage(message));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function invoke(command, args) {
    return post(command, args).catch((error) => {
      // The program's failure text reaches the page as the Error's message.
      if (error instanceof Error) throw error.message;
      throw error;
    });
  }

  function listen(name, callback) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return Promise.resolve(() => listeners.get(name).delete(callback));
  }

  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of [...set]) callback(payload);
  }

  function ready() {
    return post('ready', {}).catch(() => null);
  }

  Object.defineProperty(window, '__verdaneEmit', { value: emit, configurable: false });
  return Object.freeze({ invoke, listen, ready });
})();

const invoke = bridge.invoke;

const {
  canConnect,
  tabletActions,
  deviceName,
} = InstallerLogic;

const TABLET_HOST = '10.11.99.1';
const STEPPER_HOME = Object.freeze({
  source: 'actions',
  stock: 'actions',
  update: 'checks',
  recovery: 'actions',
});
const FALLBACK_ERROR =
  'Something went wrong. Please try again or open the active log for technical details.';
const HOST_POWER_WARNING =
  'Make sure this computer stays awake until the installer finishes. Computer-sleep protection status could not be determined. Keep the computer plugged into power and the laptop lid open; do not sleep, hibernate or shut down.';

const state = {
  facts: null,
  preflight: null,
  releases: [],
  chosen: null,
  plan: null,
  host: TABLET_HOST,
  backupDir: null,
  pendingRecovery: null,
  restorePrimary: null,
  confirmBack: 'choose',
  hostPowerMode: 'unknown',
  actionIntent: 'install',
  actionBusy: false,
  stockNext: 'actions',
};

const $ = (id) => document.getElementById(id);

function setHidden(element, hidden) {
  element.hidden = hidden;
}

function failureText(error) {
  return typeof error === 'string' && error.trim() !== '' ? error.trim() : FALLBACK_ERROR;
}

function fail(element, error) {
  element.textContent = failureText(error);
  setHidden(element, false);
}

function hideError(element) {
  setHidden(element, true);
}

// Rail-foot lines show the program's text when it sent one, else the control's own sentence.
function textOr(error, fallback) {
  return typeof error === 'string' && error.trim() !== '' ? error.trim() : fallback;
}

const recoveryMonitor = RecoveryReview.create(invoke, () => {}, () => {});

// ---- Stage switch ----------------------------------------------------------------------

const stepperItems = Array.from(document.querySelectorAll('#stepper li'));
const stages = Array.from(document.querySelectorAll('section.stage'));

function show(stage) {
  if (stage !== 'recovery') recoveryMonitor.abandon();

  let target = null;
  for (const section of stages) {
    const visible = section.dataset.stage === stage;
    section.hidden = !visible;
    if (visible) target = section;
  }

  const bootOnly =
    !!state.plan && state.plan.kind === 'boot_android' && ['confirm', 'run', 'done'].includes(stage);
  const order = bootOnly
    ? ['connect', 'actions', 'confirm', 'run', 'done']
    : stepperItems.map((item) => item.dataset.stage);
  const position = order.indexOf(STEPPER_HOME[stage] || stage);

  for (const item of stepperItems) {
    const id = item.dataset.stage;
    const index = order.indexOf(id);
    item.hidden = index < 0;
    if (id === 'run') item.querySelector('.label').textContent = bootOnly ? 'Boot Android' : 'Install';
    const active = index >= 0 && index === position;
    item.classList.toggle('active', active);
    item.classList.toggle('complete', position >= 0 && index >= 0 && index < position);
    if (active) item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  }

  // A new stage starts at its top, whatever the previous one was scrolled to.
  const column = document.querySelector('main');
  if (column) column.scrollTop = 0;
  const heading = target && target.querySelector('h1');
  if (heading) {
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
  }
}

// ---- Computer-sleep notice -------------------------------------------------------------

const hostPowerNoticeText = $('host-power-notice').textContent;

// `answer` is the host_power_environment answer; pass undefined while none is known.
function renderHostPowerEnvironment(answer) {
  const native = answer === null;
  state.hostPowerMode = native ? 'native' : 'unknown';
  const banner = $('host-environment-warning');
  banner.textContent = native ? '' : HOST_POWER_WARNING;
  setHidden(banner, native);
  $('host-power-notice').textContent = native ? hostPowerNoticeText : HOST_POWER_WARNING;
}

// ---- Rail foot -------------------------------------------------------------------------

function setLogStatus(text) {
  $('log-status').textContent = text;
}

$('open-log').addEventListener('click', async () => {
  try {
    await invoke('open_active_log');
    setLogStatus('Opened the active diagnostic log. Nothing was uploaded.');
  } catch (error) {
    setLogStatus(textOr(error, 'Could not open the active log.'));
  }
});

$('save-log').addEventListener('click', async () => {
  try {
    const saved = await invoke('export_diagnostic_log');
    if (typeof saved === 'string' && saved !== '') setLogStatus('Saved a copy of the diagnostic log.');
  } catch (error) {
    setLogStatus(textOr(error, 'Could not save the diagnostic log.'));
  }
});

for (const [id, destination] of [
  ['open-github', 'github'],
  ['open-website', 'website'],
]) {
  $(id).addEventListener('click', async () => {
    try {
      await invoke('open_project_link', { destination });
    } catch (error) {
      setLogStatus(textOr(error, 'Could not open the project page.'));
    }
  });
}

// ---- Connect stage ---------------------------------------------------------------------

let connecting = false;
const riskBox = $('initial-risk');
const passwordField = $('password');
const connectButton = $('connect');
const forgetButton = $('forget-tablet-key');
const connectError = $('connect-error');

function updateConnectEnabled() {
  connectButton.disabled =
    connecting || !canConnect(riskBox.checked, TABLET_HOST, passwordField.value);
}

riskBox.addEventListener('change', updateConnectEnabled);
passwordField.addEventListener('input', updateConnectEnabled);

function resetRecoveryChoices() {
  state.restorePrimary = null;
  $('replace-android-data').checked = false;
  $('recovery-uninstall').checked = false;
  $('recovery-delete-data').checked = false;
  $('recovery-delete-data').disabled = true;
  $('restore-primary-path').textContent = 'No backup folder chosen.';
  $('pick-restore-primary').textContent = 'Choose backup folder…';
}

$('connect-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (connecting || !canConnect(riskBox.checked, TABLET_HOST, passwordField.value)) return;
  connecting = true;
  riskBox.disabled = true;
  passwordField.disabled = true;
  forgetButton.disabled = true;
  connectButton.disabled = true;
  hideError(connectError);
  connectButton.textContent = 'Connecting…';
  state.host = TABLET_HOST;
  try {
    const answer = await invoke('connect', {
      host: state.host,
      password: passwordField.value,
      initialRiskAcknowledged: riskBox.checked,
    });
    state.facts = answer.facts;
    resetRecoveryChoices();
    passwordField.value = '';
    state.pendingRecovery = await invoke('pending_recovery');
    showActions();
  } catch (error) {
    fail(connectError, error);
  } finally {
    connecting = false;
    riskBox.disabled = false;
    passwordField.disabled = false;
    forgetButton.disabled = false;
    connectButton.textContent = 'Connect';
    updateConnectEnabled();
  }
});

forgetButton.addEventListener('click', async () => {
  if (forgetButton.disabled) return;
  forgetButton.disabled = true;
  hideError(connectError);
  try {
    const forgotten = await invoke('forget_tablet_host_key');
    if (forgotten === true) {
      connectError.textContent =
        'The old tablet identity was forgotten. Connect again to trust the tablet currently attached by USB.';
      setHidden(connectError, false);
    }
  } catch (error) {
    fail(connectError, error);
  } finally {
    forgetButton.disabled = false;
  }
});

// ---- Actions stage ---------------------------------------------------------------------

const actionControls = $('action-controls');
const actionsStatus = $('actions-status');
const actionsError = $('actions-error');

function showActions(message = '') {
  if (!state.facts) {
    show('connect');
    return;
  }
  // Plans and release choices never survive a return to this stage.
  state.plan = null;
  state.preflight = null;
  state.chosen = null;
  $('start').disabled = true;

  const facts = state.facts;
  const options = tabletActions(facts, state.pendingRecovery);
  const slot = String(facts.running_slot ?? '').toUpperCase();
  $('actions-summary').textContent =
    facts.android_running === true
      ? `${deviceName(facts)} · Android slot ${slot} is active.`
      : `${deviceName(facts)} · Stock ${facts.os_version} is running on slot ${slot}.`;
  setHidden($('actions-pending'), !state.pendingRecovery);

  $('action-stock').disabled = !options.stock.enabled;
  $('boot-installed').disabled = !options.android.enabled;
  $('action-install').disabled = !options.install.enabled;
  $('action-uninstall').disabled = !options.uninstall.enabled;
  $('action-stock-detail').textContent = options.stock.detail;
  $('action-android-detail').textContent = options.android.detail;
  $('action-install-detail').textContent = options.install.detail;
  $('action-uninstall-detail').textContent = options.uninstall.detail;
  $('action-install-title').textContent = options.install.label;
  $('action-install').textContent = options.install.label;

  hideError(actionsError);
  actionsStatus.textContent = message;
  show('actions');
}

async function tabletAction(work) {
  if (state.actionBusy) return;
  state.actionBusy = true;
  actionControls.disabled = true;
  hideError(actionsError);
  actionsStatus.textContent = 'Checking the tablet…';
  try {
    await work();
  } catch (error) {
    showActions();
    fail(actionsError, error);
  } finally {
    state.actionBusy = false;
    actionControls.disabled = false;
    actionsStatus.textContent = '';
  }
}

async function refreshActionFacts() {
  state.facts = await invoke('refresh_facts');
  state.pendingRecovery = await invoke('pending_recovery');
}

async function continueTabletAction(intent) {
  state.actionIntent = intent;
  await refreshActionFacts();
  if (state.pendingRecovery) {
    await openRecovery(state.pendingRecovery);
    return;
  }
  if (state.facts && state.facts.android_running === true) {
    if (intent === 'install') openStock('install');
    else showActions();
    return;
  }
  if (intent === 'boot') {
    await reviewInstalledAndroid();
    return;
  }
  actionsStatus.textContent = 'Loading the release list and checking the tablet…';
  try {
    const index = await invoke('load_releases');
    state.releases = Array.isArray(index && index.releases) ? index.releases : [];
    await runChecks();
    show('checks');
  } catch (error) {
    fail($('source-error'), error);
    show('source');
  }
}

$('action-install').addEventListener('click', () =>
  tabletAction(() => continueTabletAction('install')),
);
$('boot-installed').addEventListener('click', () => tabletAction(() => continueTabletAction('boot')));
$('actions-refresh').addEventListener('click', () =>
  tabletAction(async () => {
    await refreshActionFacts();
    showActions();
  }),
);
$('actions-recovery').addEventListener('click', () =>
  tabletAction(async () => {
    $('recovery-uninstall').checked = false;
    $('recovery-delete-data').checked = false;
    $('recovery-delete-data').disabled = true;
    await openRecovery();
  }),
);
$('action-uninstall').addEventListener('click', () =>
  tabletAction(async () => {
    await refreshActionFacts();
    if (!tabletActions(state.facts, state.pendingRecovery).uninstall.enabled) {
      showActions();
      return;
    }
    // Deleting app data is always a separate, unticked choice.
    $('recovery-uninstall').checked = true;
    $('recovery-delete-data').checked = false;
    $('recovery-delete-data').disabled = false;
    await openRecovery(state.pendingRecovery);
  }),
);
$('action-stock').addEventListener('click', () => openStock('actions'));
$('source-back').addEventListener('click', () => showActions());
$('checks-back').addEventListener('click', () => showActions());

// ---- Stock stage -----------------------------------------------------------------------

const stockAck = $('stock-ack');
const stockStart = $('stock-start');
const stockBack = $('stock-back');
const stockStatus = $('stock-status');
const stockError = $('stock-error');

function openStock(next = 'actions') {
  state.stockNext = next;
  $('stock-summary').textContent =
    next === 'install'
      ? 'To install Android, first restart into the original stock slot. Then the installer will check compatible releases.'
      : 'Use the original reMarkable system on the slot without the Android installation.';
  stockAck.checked = false;
  stockStart.disabled = true;
  hideError(stockError);
  stockStatus.textContent = '';
  show('stock');
}

stockAck.addEventListener('change', () => {
  stockStart.disabled = !stockAck.checked;
});
stockBack.addEventListener('click', () => showActions());

stockStart.addEventListener('click', async () => {
  if (state.actionBusy || !stockAck.checked) return;
  state.actionBusy = true;
  stockStart.disabled = true;
  stockBack.disabled = true;
  stockAck.disabled = true;
  hideError(stockError);
  stockStatus.textContent =
    'Verifying the stock slot, shutting down Android, and restarting. Keep USB connected while stock finishes starting; this can take several minutes.';
  try {
    state.facts = await invoke('restart_stock_for_recovery');
    state.preflight = null;
    state.plan = null;
    if (state.stockNext === 'install') await continueTabletAction('install');
    else showActions('The original stock slot is ready. Android remains installed.');
  } catch (error) {
    stockStatus.textContent = '';
    fail(stockError, error);
  } finally {
    state.actionBusy = false;
    stockBack.disabled = false;
    stockAck.disabled = false;
    stockAck.checked = false;
    stockStart.disabled = true;
  }
});

// ---- Release-list stage ----------------------------------------------------------------

const sourceError = $('source-error');
const sourceButtons = [$('retry-manifest'), $('source-back'), $('source-recovery')];

$('retry-manifest').addEventListener('click', async () => {
  hideError(sourceError);
  if (state.actionBusy) return;
  state.actionBusy = true;
  for (const button of sourceButtons) button.disabled = true;
  try {
    await continueTabletAction(state.actionIntent);
  } catch (error) {
    fail(sourceError, error);
  } finally {
    for (const button of sourceButtons) button.disabled = false;
    state.actionBusy = false;
  }
});

$('source-recovery').addEventListener('click', async () => {
  hideError(sourceError);
  try {
    await openRecovery();
  } catch (error) {
    fail(sourceError, error);
  }
});

// ---- Entries into the later stages -----------------------------------------------------
// The checks, recovery and confirm stages render their content in their own sections; these
// entries keep the page state and the stage flow they share with the stages above.

async function runChecks() {
  state.preflight = await invoke('preflight');
  const installable = InstallerLogic.installableReleases(state.releases, state.facts).map(
    (release) => release.id,
  );
  state.chosen = InstallerLogic.preferredRelease(
    state.preflight && state.preflight.release_id,
    state.chosen,
    installable,
  );
}

async function openRecovery(known) {
  state.pendingRecovery = known ? known : await invoke('pending_recovery');
  hideError($('recovery-error'));
  show('recovery');
}

async function reviewInstalledAndroid() {
  try {
    state.plan = await invoke('build_boot_plan');
    $('plan-summary').textContent = (state.plan && state.plan.summary) || '';
    $('start').disabled = true;
    state.confirmBack = 'actions';
    show('confirm');
  } catch (error) {
    showActions();
    fail(actionsError, error);
  }
}

$('recovery-back').addEventListener('click', () => showActions());
$('back-to-checks').addEventListener('click', () => show('checks'));
$('update-back').addEventListener('click', () => show('checks'));
$('back-to-choose').addEventListener('click', () => {
  if (state.confirmBack === 'actions') showActions();
  else show(state.confirmBack);
});

// ---- Load ------------------------------------------------------------------------------

// Never claim sleep protection while the answer is pending.
renderHostPowerEnvironment(undefined);
invoke('host_power_environment').then(
  (answer) => renderHostPowerEnvironment(answer),
  () => renderHostPowerEnvironment(undefined),
);
invoke('installer_build_identity').then(
  (identity) => {
    $('build-info').textContent = String(identity);
  },
  () => {
    $('build-info').textContent = 'Installer build identity unavailable';
  },
);
updateConnectEnabled();
bridge.ready();
show('connect');
