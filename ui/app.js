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
  // The session id of the pending record on show when the user picked `restorePrimary`.
  restorePickedUnder: null,
  confirmBack: 'choose',
  hostPowerMode: 'unknown',
  actionIntent: 'install',
  actionBusy: false,
  stockNext: 'actions',
  storageRefused: undefined,
};

const $ = (id) => document.getElementById(id);

function setHidden(element, hidden) {
  element.hidden = hidden;
}

function failureText(error) {
  return typeof error === 'string' && error.trim() !== '' ? error.trim() : FALLBACK_ERROR;
}

// Brings a control or message into view with the least movement: at the window's minimum size a
// stage's button and its error can sit below the fold of the main column.
function bringIntoView(element) {
  if (element && !element.hidden && element.getClientRects().length > 0) {
    element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }
}

// The primary button a stage leads to: the last one displayed.
function primaryButton(section) {
  if (!section) return null;
  const shown = Array.from(section.querySelectorAll('button.primary')).filter(
    (button) => button.getClientRects().length > 0,
  );
  return shown.length > 0 ? shown[shown.length - 1] : null;
}

function fail(element, error) {
  element.textContent = failureText(error);
  setHidden(element, false);
  // The button that failed stays in sight above its message where both fit.
  bringIntoView(primaryButton(element.closest('section.stage')));
  bringIntoView(element);
}

function hideError(element) {
  setHidden(element, true);
}

// A primary button that becomes usable while its stage is shown comes into view; a stage itself
// opens at its top.
function updatePrimary(button, { disabled = button.disabled, hidden = button.hidden }) {
  const usableBefore = !button.disabled && !button.hidden;
  button.disabled = disabled;
  setHidden(button, hidden);
  if (!usableBefore && !disabled && !hidden) bringIntoView(button);
}

// Every opening of a stage is a new visit (see `show`).
let stageVisit = 0;
const commandsInFlight = new Set();
const lockedControls = new Set();

// A button that starts a command stays disabled until the command answers, so a double click
// sends one call. `work` gets a test that tells whether the user is still on the stage visit
// where the button was pressed: an answer for a stage the user has left opens no stage. `usable`
// decides whether the button is enabled again afterwards.
function onCommandClick(id, work, usable = () => true) {
  const button = $(id);
  button.addEventListener('click', async () => {
    if (commandsInFlight.has(button)) return;
    commandsInFlight.add(button);
    button.disabled = true;
    const visit = stageVisit;
    try {
      await work(() => visit === stageVisit);
    } finally {
      commandsInFlight.delete(button);
      // A control locked meanwhile gets its state back when the lock ends.
      if (!lockedControls.has(button)) button.disabled = !usable();
    }
  });
}

// Disables controls while a longer piece of work runs. The function it answers gives each control
// its own state back, and enables one whose command answered meanwhile.
function lockControls(ids) {
  const remembered = ids.map((id) => {
    const control = $(id);
    lockedControls.add(control);
    const disabled = control.disabled && !commandsInFlight.has(control);
    control.disabled = true;
    return [control, disabled];
  });
  return () => {
    for (const [control, disabled] of remembered) {
      lockedControls.delete(control);
      control.disabled = disabled || commandsInFlight.has(control);
    }
  };
}

// Rail-foot lines show the program's text when it sent one, else the control's own sentence.
function textOr(error, fallback) {
  return typeof error === 'string' && error.trim() !== '' ? error.trim() : fallback;
}

const recoveryMonitor = RecoveryReview.create(
  invoke,
  (display) => renderReviewDisplay(display),
  (busy) => setReviewBusy(busy),
);

// ---- Stage switch ----------------------------------------------------------------------

const stepperItems = Array.from(document.querySelectorAll('#stepper li'));
const stages = Array.from(document.querySelectorAll('section.stage'));

function show(stage) {
  stageVisit += 1;
  if (stage !== 'recovery') {
    recoveryMonitor.abandon();
    // A review's card belongs to the visit it ran in.
    setHidden($('recovery-review-progress'), true);
  }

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
  // An error shown with the stage is in sight from the start.
  if (target) for (const error of target.querySelectorAll('.error')) bringIntoView(error);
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

onCommandClick('open-log', async () => {
  try {
    await invoke('open_active_log');
    setLogStatus('Opened the active diagnostic log. Nothing was uploaded.');
  } catch (error) {
    setLogStatus(textOr(error, 'Could not open the active log.'));
  }
});

onCommandClick('save-log', async () => {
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
  onCommandClick(id, async () => {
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
  updatePrimary(connectButton, {
    disabled: connecting || !canConnect(riskBox.checked, TABLET_HOST, passwordField.value),
  });
}

riskBox.addEventListener('change', updateConnectEnabled);
passwordField.addEventListener('input', updateConnectEnabled);

function resetRecoveryChoices() {
  state.restorePrimary = null;
  state.restorePickedUnder = null;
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

stockAck.addEventListener('change', () => updatePrimary(stockStart, { disabled: !stockAck.checked }));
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

// "Recovery or uninstall…" of the release-list and checks stages.
function openRecoveryFrom(id, errorElement) {
  onCommandClick(id, async (current) => {
    hideError(errorElement);
    try {
      await openRecovery(undefined, current);
    } catch (error) {
      if (current()) fail(errorElement, error);
    }
  });
}

openRecoveryFrom('source-recovery', sourceError);

// ---- Shared renderers ------------------------------------------------------------------

// Writes a line only when its text changes, so assistive technology does not re-announce it.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Program-supplied text always goes in as text, never as markup.
function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function paragraph(...parts) {
  const p = document.createElement('p');
  for (const part of parts) {
    if (typeof part === 'string') p.append(document.createTextNode(part));
    else p.append(element('strong', '', part.bold));
  }
  return p;
}

const upper = (slot) => String(slot ?? '').toUpperCase();

function renderStockUpdateGuide(plan, target) {
  target.replaceChildren();
  const guide = plan && plan.kind === 'update_stock' && plan.stock_update ? plan.stock_update : null;
  setHidden(target, !guide);
  if (!guide) return;
  target.append(element('h2', '', 'Manual steps still required'));
  target.append(
    element(
      'p',
      '',
      `Required stock OS: ${guide.required_os}. After re-enabling updates, complete these steps on the tablet.`,
    ),
  );
  const list = element('ol', 'guide-steps');
  for (const instruction of Array.isArray(guide.instructions) ? guide.instructions : []) {
    list.append(element('li', '', String(instruction)));
  }
  target.append(list);
}

const PLAN_TEXTS = {
  boot_android: {
    title: 'Boot installed Android',
    noticeTitle: 'Before restarting',
    notice:
      'The installer verifies Android, prepares stock update guards if needed, selects the Android slot and restarts. Existing system images and Android data are not rewritten. A failed boot can require recovery; keep USB and power connected.',
    acceptance: 'I accept responsibility for changing the boot slot and restarting.',
    start: 'Boot Android',
  },
  update_stock: {
    title: 'Review update preparation',
    noticeTitle: 'Final device-write disclaimer',
    notice:
      "This re-enables the tablet's stock updater. A later stock update can replace Android in the inactive slot. Check the offered version against the instructions below before installing it. You accept responsibility for re-enabling updates.",
    acceptance: 'I accept responsibility for re-enabling stock updates.',
    start: 'Re-enable stock updates',
  },
  other: {
    title: 'Review before anything is written',
    noticeTitle: 'Final device-write disclaimer',
    notice:
      'The next phase writes files and boot state on the tablet, including the inactive system partition. Power, cable, software, or hardware failure can make recovery necessary. You accept the risk and full responsibility for the result.',
    acceptance: 'I accept full responsibility for these device writes.',
    start: 'Start',
  },
};

function renderPlan(plan, target) {
  const texts = PLAN_TEXTS[plan && plan.kind] || PLAN_TEXTS.other;
  $('confirm-title').textContent = texts.title;
  $('write-notice-title').textContent = texts.noticeTitle;
  $('write-notice').textContent = texts.notice;
  $('write-acceptance').textContent = texts.acceptance;
  $('start').textContent = texts.start;
  renderStockUpdateGuide(plan, $('confirm-stock-guide'));
  target.replaceChildren();
  InstallerLogic.progressStages(plan).forEach((stage, i) => {
    const destructive = InstallerLogic.isDestructiveStage(plan, stage);
    const row = element('li', destructive ? 'plan-row destructive' : 'plan-row');
    row.append(element('span', 'num', String(i + 1)));
    row.append(
      element('span', 'title', stage.title || InstallerLogic.stepTitle(plan.steps[stage.start])),
    );
    row.append(element('span', 'mark', destructive ? 'changes the tablet' : ''));
    target.append(row);
  });
}

// Shows a plan on the confirm stage with fresh consent: the token typed and the risk box ticked
// for an earlier plan never carry over.
function showPlanForConfirmation(plan, back) {
  state.plan = plan;
  renderPlan(plan, $('plan'));
  $('plan-summary').textContent = String((plan && plan.summary) ?? '');
  $('token').textContent = String((plan && plan.confirmation) ?? '');
  $('confirmation').value = '';
  $('write-risk').checked = false;
  $('start').disabled = true;
  state.confirmBack = back;
  show('confirm');
}

// ---- Checks stage ----------------------------------------------------------------------

const checksError = $('checks-error');

function remedyText(remedy) {
  if (!remedy || typeof remedy !== 'object') return null;
  switch (remedy.kind) {
    case 'manual':
      return String(remedy.instructions ?? '');
    case 'automatic':
      return `Ready to continue. After final confirmation, this app will: ${remedy.label}.`;
    case 'impossible':
      return String(remedy.reason ?? '');
    case 'update_stock':
      return `Your tablet runs ${remedy.device_os}; the image needs ${remedy.needed_os}.`;
    default:
      return null;
  }
}

async function runChecks() {
  state.preflight = await invoke('preflight');
  const report = state.preflight || {};
  const checks = Array.isArray(report.checks) ? report.checks : [];
  const installable = InstallerLogic.installableReleases(state.releases, state.facts).map(
    (release) => release.id,
  );
  state.chosen = InstallerLogic.preferredRelease(report.release_id ?? null, state.chosen, installable);

  const facts = state.facts || {};
  $('device-summary').textContent =
    `${deviceName(facts)} running stock ${facts.os_version} on slot ${upper(facts.running_slot)}. ` +
    `Android would go on slot ${facts.running_slot === 'a' ? 'B' : 'A'}, leaving the system you are using now untouched.`;

  const list = $('checks');
  list.replaceChildren();
  for (const check of checks) {
    const automatic =
      check.status === 'blocked' && !!check.remedy && check.remedy.kind === 'automatic';
    const row = element('div', automatic ? 'check warn automatic' : `check ${check.status}`);
    row.append(element('span', 'dot'));
    const body = element('div', 'check-body');
    body.append(element('p', 'check-title', String(check.title ?? '')));
    body.append(element('p', 'check-detail', String(check.detail ?? '')));
    const remedy = remedyText(check.remedy);
    if (remedy !== null) body.append(element('p', 'remedy', remedy));
    row.append(body);
    list.append(row);
  }

  updatePrimary($('to-choose'), { hidden: !InstallerLogic.canContinueFromChecks(checks) });
  setHidden($('go-update'), true);
  const update = checks.find(
    (check) => check.status === 'blocked' && check.remedy && check.remedy.kind === 'update_stock',
  );
  if (update) offerUpdatePath(update.remedy);
}

async function loadReleasesAndCheck() {
  const index = await invoke('load_releases');
  state.releases = Array.isArray(index && index.releases) ? index.releases : [];
  await runChecks();
  show('checks');
}

const checksControls = ['checks-back', 'recheck', 'reload-releases', 'open-recovery', 'to-choose', 'go-update'];

async function refreshChecks(reload) {
  if (state.actionBusy) return;
  state.actionBusy = true;
  const unlock = lockControls(checksControls);
  hideError(checksError);
  const pressed = $(reload ? 'reload-releases' : 'recheck');
  const label = pressed.textContent;
  pressed.textContent = 'Checking…';
  try {
    state.facts = await invoke('refresh_facts');
    if (reload) await loadReleasesAndCheck();
    else await runChecks();
  } catch (error) {
    fail(checksError, error);
  } finally {
    state.actionBusy = false;
    unlock();
    pressed.textContent = label;
  }
}

function offerUpdatePath(remedy) {
  const explain = $('update-explain');
  explain.replaceChildren(
    paragraph(
      'Your tablet runs stock ',
      { bold: String(remedy.device_os ?? '') },
      '. The published Android image is built on stock ',
      { bold: String(remedy.needed_os ?? '') },
      ', and Android borrows the display driver from whichever stock version it sits beside, so the two have to match.',
    ),
    paragraph(
      { bold: 'What this installer does:' },
      ' re-enable stock updates and show the manual steps. You must open Settings on the tablet and install an update only if it offers the exact required version. If it offers another version or no update, stop and wait for a compatible Android release. This installer cannot select, reinstall or downgrade stock firmware.',
    ),
  );
  updatePrimary($('go-update'), { hidden: false });
}

$('recheck').addEventListener('click', () => refreshChecks(false));
$('reload-releases').addEventListener('click', () => refreshChecks(true));
openRecoveryFrom('open-recovery', checksError);
$('to-choose').addEventListener('click', () => {
  renderReleases();
  show('choose');
});
onCommandClick('go-update', async (current) => {
  hideError(checksError);
  try {
    const plan = await invoke('build_update_plan');
    if (!current()) return;
    state.plan = plan;
    renderPlan(state.plan, $('update-plan'));
    renderStockUpdateGuide(state.plan, $('update-stock-guide'));
    show('update');
  } catch (error) {
    if (current()) fail(checksError, error);
  }
});

// ---- Update stage ----------------------------------------------------------------------

$('update-back').addEventListener('click', () => show('checks'));
$('update-start').addEventListener('click', () => showPlanForConfirmation(state.plan, 'update'));

// ---- Choose stage ----------------------------------------------------------------------

const chooseError = $('choose-error');

function installReviewable() {
  const installable = InstallerLogic.installableReleases(state.releases, state.facts);
  return InstallerLogic.canReviewInstall(
    state.chosen,
    state.backupDir,
    installable.map((r) => r.id),
  );
}

function renderReleases() {
  const list = $('releases');
  list.replaceChildren();
  const installable = InstallerLogic.installableReleases(state.releases, state.facts);
  const chosen = installable.find((release) => release.id === state.chosen) || null;
  setHidden($('source-offer'), !(chosen && chosen.corresponding_source));
  hideError($('source-offer-error'));

  const empty = $('release-empty');
  if (installable.length === 0) {
    empty.textContent =
      'No published release currently matches this tablet. Return to Checks for details.';
    setHidden(empty, false);
  } else {
    empty.textContent = '';
    setHidden(empty, true);
  }

  for (const release of installable) {
    const button = element('button', 'release');
    button.type = 'button';
    button.setAttribute('aria-pressed', release === chosen ? 'true' : 'false');
    button.append(element('span', 'release-name', String(release.name ?? '')));
    button.append(
      element(
        'span',
        'release-line',
        `Built for stock ${release.requires_base_os} · about ${InstallerLogic.gb(InstallerLogic.downloadSize(release))} to download`,
      ),
    );
    button.addEventListener('click', () => {
      state.chosen = release.id;
      renderReleases();
    });
    list.append(button);
  }

  updatePrimary($('to-confirm'), {
    disabled: commandsInFlight.has($('to-confirm')) || !installReviewable(),
  });

  const facts = state.facts || {};
  const offerData =
    (typeof facts.reusable_android_data_channel === 'string' &&
      facts.reusable_android_data_channel !== '') ||
    state.storageRefused === true;
  setHidden($('existing-data-choice'), !offerData);
  if (!offerData) $('replace-android-data').checked = false;

  $('review-requirement').textContent = !chosen
    ? 'Select a matching published release to continue.'
    : !state.backupDir
      ? 'Choose a folder for the verified stock backup to continue.'
      : 'Release and backup folder selected. Ready to review the complete plan.';
}

onCommandClick('pick-backup-dir', async () => {
  hideError(chooseError);
  try {
    const folder = await invoke('pick_backup_dir');
    if (typeof folder === 'string' && folder !== '') {
      state.backupDir = folder;
      $('backup-dir-path').textContent = folder;
      renderReleases();
    }
  } catch (error) {
    fail(chooseError, error);
  }
});

$('source-offer-download').addEventListener('click', async () => {
  const button = $('source-offer-download');
  const offerError = $('source-offer-error');
  hideError(offerError);
  button.disabled = true;
  try {
    await invoke('open_corresponding_source', { releaseId: state.chosen });
  } catch (error) {
    fail(offerError, error);
  } finally {
    button.disabled = false;
  }
});

$('back-to-checks').addEventListener('click', () => show('checks'));

onCommandClick(
  'to-confirm',
  async (current) => {
    hideError(chooseError);
    try {
      const replace = !$('existing-data-choice').hidden && $('replace-android-data').checked;
      const plan = await invoke('build_install_plan', {
        request: { releaseId: state.chosen, replaceAndroidData: replace },
      });
      if (current()) showPlanForConfirmation(plan, 'choose');
    } catch (error) {
      if (current()) fail(chooseError, error);
    }
  },
  installReviewable,
);

// ---- Confirm stage ---------------------------------------------------------------------

async function reviewInstalledAndroid() {
  try {
    const plan = await invoke('build_boot_plan');
    showPlanForConfirmation(plan, 'actions');
  } catch (error) {
    showActions();
    fail(actionsError, error);
  }
}

function updateStartEnabled() {
  updatePrimary($('start'), {
    disabled: !InstallerLogic.canStart(state.plan, $('write-risk').checked, $('confirmation').value),
  });
}

$('confirmation').addEventListener('input', updateStartEnabled);
$('write-risk').addEventListener('change', updateStartEnabled);
$('back-to-choose').addEventListener('click', () => {
  if (state.confirmBack === 'actions') showActions();
  else show(state.confirmBack);
});

// ---- Run stage -------------------------------------------------------------------------

const clock = () => performance.now();
const run = {
  activeRunId: null,
  plan: null,
  stages: [],
  progressSequence: 0,
  renderedOverallFraction: -1,
  progressPollTimer: null,
  progressPollBusy: null,
  progressPollFailures: 0,
  runStartedAt: 0,
  progressChangedAt: 0,
  progressResponseAt: 0,
  activeStageIndex: -1,
  stageStartedAt: 0,
};
let progressListenerReady = null;

const RUN_TITLES = {
  install: 'Installing Android',
  boot_android: 'Booting installed Android',
  update_stock: 'Re-enabling stock updates',
  restore: 'Restoring stock',
  uninstall: 'Removing Android',
};

function progressRows() {
  return Array.from($('progress').children);
}

function setRow(row, kind, number, title, detail, percent) {
  row.className = `progress-row ${kind}`;
  setText(row.querySelector('.num'), number);
  if (title !== null) setText(row.querySelector('.title'), title);
  setText(row.querySelector('.detail'), detail);
  const bar = row.querySelector('progress');
  setHidden(bar, kind !== 'running');
  if (percent === null) bar.removeAttribute('value');
  else bar.value = percent;
}

function initializeProgress(plan) {
  const list = $('progress');
  list.replaceChildren();
  $('progress-list-title').textContent =
    plan.kind === 'boot_android' ? 'Boot stages' : 'Operation stages';
  run.stages = InstallerLogic.progressStages(plan);
  const count = run.stages.length;
  run.stages.forEach((stage, i) => {
    const row = element('li', 'progress-row pending');
    row.append(element('span', 'num', `${i + 1}/${count}`));
    const body = element('div', 'row-body');
    body.append(
      element('span', 'title', stage.title || InstallerLogic.stepTitle(plan.steps[stage.start])),
    );
    body.append(element('span', 'detail', 'Waiting'));
    row.append(body);
    const bar = element('progress', 'bar row-bar');
    bar.max = 100;
    bar.hidden = true;
    row.append(bar);
    list.append(row);
  });
  run.activeStageIndex = -1;
  run.stageStartedAt = clock();
  setText(
    $('run-phase'),
    plan.kind === 'boot_android' ? 'Preparing to boot Android' : 'Preparing the operation',
  );
  $('run-current').textContent = count > 0 ? `Ready to start ${count} stages` : 'Starting…';
  $('overall-percent').textContent = '0%';
  $('overall-bar').value = 0;
  $('progress-count').textContent = `0 of ${count} stages complete`;
  $('current-percent').textContent = 'Current stage: waiting';
  $('transfer-speed').textContent = '';
  setHidden($('transfer-speed'), true);
  $('current-bar').removeAttribute('value');
  $('run-detail').textContent = 'The installer is starting the first safety check.';
  run.renderedOverallFraction = -1;
}

const runStage = document.querySelector('section.stage[data-stage="run"]');

// A failed run claims neither the final check nor the first one, and no bar shows activity; the
// progress stays as last shown.
function showRunStopped() {
  setText($('run-phase'), 'Stopped');
  setText($('run-current'), 'The operation did not finish');
  setText($('run-detail'), '');
  setText($('current-percent'), 'Current stage: stopped');
  runStage.classList.add('stopped');
}

function updateRunMonitor() {
  if (run.activeRunId === null) return;
  setText(
    $('run-monitor-status'),
    InstallerLogic.runMonitorText(clock(), {
      startedAt: run.runStartedAt,
      changedAt: run.progressChangedAt,
      responseAt: run.progressResponseAt,
      stageStartedAt: run.stageStartedAt,
      pollFailures: run.progressPollFailures,
    }),
  );
}

function renderProgress(event) {
  const verdict = InstallerLogic.judgeProgressEvent(
    {
      runId: run.activeRunId,
      sequence: run.progressSequence,
      rendered: run.renderedOverallFraction,
    },
    event,
    run.plan && Array.isArray(run.plan.steps) ? run.plan.steps.length : -1,
  );
  if (verdict.alive) run.progressResponseAt = clock();
  if (!verdict.accepted) return;
  const now = clock();
  run.progressSequence = event.sequence;
  run.progressChangedAt = now;
  run.renderedOverallFraction = Math.max(run.renderedOverallFraction, verdict.overall);

  const { index, total } = event;
  const completed = verdict.completed;
  const stages = run.stages;
  const count = stages.length;
  const current = stages.findIndex((stage) => index >= stage.start && index < stage.end);
  const stage = stages[current];
  const changed = current !== run.activeStageIndex;
  if (changed) {
    run.activeStageIndex = current;
    run.stageStartedAt = now;
  }
  const title = stage.title || String(event.title ?? '');

  const rows = progressRows();
  stages.forEach((s, i) => {
    if (i !== current && s.end <= completed) setRow(rows[i], 'done', '✓', null, 'Complete', null);
  });
  const done = completed >= stage.end;
  const rate = InstallerLogic.formatTransferRate(event.bytesPerSecond);
  let detail = typeof event.detail === 'string' ? event.detail : '';
  if (detail === '') detail = done ? 'Complete' : 'Starting…';
  if (rate) detail = `${detail} · ${rate}`;
  let percent = null;
  if (Number.isFinite(event.fraction)) {
    const within = Math.min(1, Math.max(0, event.fraction));
    percent = Math.round(((index - stage.start + within) / (stage.end - stage.start)) * 100);
  }
  setRow(
    rows[current],
    done ? 'done' : 'running',
    done ? '✓' : `${current + 1}/${count}`,
    title,
    detail,
    done ? null : percent,
  );

  const overall = InstallerLogic.progressPercent(verdict.overall, false);
  $('overall-percent').textContent = `${overall}%`;
  $('overall-bar').value = overall;
  setText($('run-phase'), InstallerLogic.progressPhase(run.plan.steps[index]));
  setText($('run-current'), title);
  const finished = stages.filter((s) => s.end <= completed).length;
  setText(
    $('progress-count'),
    `${finished} of ${count} stages complete · stage ${current + 1} of ${count}`,
  );
  setText($('run-detail'), detail);

  const speed = $('transfer-speed');
  if (Number.isFinite(event.bytesPerSecond)) {
    setText(
      speed,
      event.bytesPerSecond > 0 && rate ? `Download speed: ${rate}` : 'Download paused · reconnecting…',
    );
    setHidden(speed, false);
  } else {
    speed.textContent = '';
    setHidden(speed, true);
  }

  const bar = $('current-bar');
  if (percent !== null) {
    bar.value = percent;
    setText($('current-percent'), `Current stage: ${percent}%`);
  } else {
    bar.removeAttribute('value');
    setText(
      $('current-percent'),
      done ? 'Current stage: complete' : 'Current stage: working — duration varies',
    );
  }

  if (event.state === 'done' && completed >= total) {
    setText($('run-phase'), 'Checking the final tablet status');
    setText($('run-current'), 'All planned stages finished; verifying the result…');
    setText(
      $('run-detail'),
      'The operation passed all required checks. Refreshing tablet details (up to 30 seconds, including one reconnect). Keep USB connected. ' +
        (state.hostPowerMode === 'native'
          ? 'Computer sleep protection remains active.'
          : 'Make sure the computer stays awake until this finishes.'),
    );
    setText($('current-percent'), 'Final status check: in progress');
    bar.removeAttribute('value');
  }

  updateRunMonitor();
  if (changed) rows[current].scrollIntoView({ block: 'nearest' });
}

function pollProgress(runId) {
  if (run.progressPollBusy === runId) return;
  run.progressPollBusy = runId;
  invoke('current_progress')
    .then(
      (answer) => {
        if (run.activeRunId !== runId) return;
        run.progressPollFailures = 0;
        run.progressResponseAt = clock();
        if (answer !== null && answer !== undefined) renderProgress(answer);
      },
      () => {
        if (run.activeRunId !== runId) return;
        run.progressPollFailures += 1;
        if (run.progressPollFailures === 3) {
          $('run-detail').textContent =
            'The progress display is temporarily unavailable. The active operation has not been cancelled.';
        }
      },
    )
    .finally(() => {
      if (run.progressPollBusy === runId) run.progressPollBusy = null;
    });
}

function stopPolling() {
  if (run.progressPollTimer !== null) clearInterval(run.progressPollTimer);
  run.progressPollTimer = null;
}

function startPolling(runId) {
  stopPolling();
  run.progressPollFailures = 0;
  pollProgress(runId);
  run.progressPollTimer = setInterval(() => {
    updateRunMonitor();
    pollProgress(runId);
  }, 500);
}

function fillDone(plan, answer) {
  const slot = upper(answer && answer.verifiedAndroidSlot);
  const warned = typeof (answer && answer.warning) === 'string' && answer.warning !== '';
  let title;
  let body;
  switch (plan.kind) {
    case 'install':
    case 'boot_android':
      title = warned ? 'Android boot verified' : 'Android is running';
      body = [
        plan.kind === 'boot_android'
          ? `Android was verified on slot ${slot} and started successfully.`
          : `Android is installed on slot ${slot} and started successfully.`,
        'Android stays selected after restart. Your untouched stock system remains on the other slot, and the vendor boot counter falls back to it after repeated failed Android boots.',
      ];
      break;
    case 'update_stock':
      title = 'Finish the update on your tablet';
      body = [
        'Stock updates have been re-enabled. No firmware update has been installed.',
        'Complete the manual steps below, then reconnect to verify the stock version before installing Android.',
      ];
      break;
    case 'restore':
      title = 'Stock slot restored';
      body = [
        'The inactive root was restored exactly from its original verified backup and read back in full.',
        'The selected boot slot was not changed. Android runtime files and app data were retained.',
      ];
      break;
    default: {
      const deleted = (plan.steps || []).some(
        (step) => step && step.kind === 'remove_android_runtime' && step.delete_user_data === true,
      );
      title = 'Android removed';
      body = [
        'The inactive slot was cloned directly from the untouched running stock root and both complete roots were compared before Android runtime files were removed.',
        `The stock backup files were retained. App data was ${deleted ? 'deleted and its removal verified' : 'kept'}.`,
      ];
    }
  }
  $('done-title').textContent = title;
  $('done-body').replaceChildren(...body.map((line) => element('p', '', line)));
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startRun() {
  if (run.activeRunId !== null || !state.plan) return;
  const plan = state.plan;
  const runId = RecoveryReview.randomUuid();
  const confirmation = $('confirmation').value.trim();
  const writeRiskAcknowledged = $('write-risk').checked;
  run.plan = plan;
  run.activeRunId = runId;
  run.progressSequence = 0;
  const now = clock();
  run.runStartedAt = now;
  run.progressChangedAt = now;
  run.progressResponseAt = now;
  initializeProgress(plan);
  updateRunMonitor();
  $('start').disabled = true;
  hideError($('run-error'));
  hideError($('run-recovery-error'));
  setHidden($('run-recovery'), true);
  setHidden($('run-restart'), true);
  runStage.classList.remove('stopped');
  $('done-warning').textContent = '';
  setHidden($('done-warning'), true);
  $('run-title').textContent = RUN_TITLES[plan.kind] || 'Working';
  show('run');

  // The first events of the run must not be missed.
  await Promise.race([progressListenerReady, delay(1000)]);
  const call = invoke('run_plan', { runId, confirmation, writeRiskAcknowledged });
  startPolling(runId);
  try {
    const answer = await call;
    if (run.activeRunId === runId) {
      $('overall-percent').textContent = '100%';
      $('overall-bar').value = 100;
      state.facts = (answer && answer.facts) ?? null;
      const warning = answer && answer.warning;
      if (typeof warning === 'string' && warning !== '') {
        $('done-warning').textContent = warning;
        setHidden($('done-warning'), false);
      }
      renderStockUpdateGuide(plan, $('done-stock-guide'));
      $('restart-app').textContent =
        plan.kind === 'update_stock' ? 'Reconnect and check version' : 'Start again';
      fillDone(plan, answer);
      show('done');
    }
  } catch (error) {
    if (plan.kind === 'install' && typeof error === 'string' && error.includes('Android app data')) {
      state.storageRefused = true;
    }
    showRunStopped();
    // Shown first, so that the error's display brings these buttons into view with it.
    setHidden($('run-restart'), false);
    setHidden($('run-recovery'), false);
    fail($('run-error'), error);
  } finally {
    if (run.activeRunId === runId) {
      stopPolling();
      run.activeRunId = null;
      $('run-monitor-status').textContent = '';
    }
  }
}

$('start').addEventListener('click', startRun);
// A failed run offers the way back to Connect too: when its session is gone, reconnecting is the
// only road.
for (const id of ['restart-app', 'run-restart']) {
  $(id).addEventListener('click', () => window.location.reload());
}

// Its failure shows under the run's own failure sentence, which stays.
onCommandClick('run-recovery', async (current) => {
  const inspectError = $('run-recovery-error');
  hideError(inspectError);
  try {
    const pending = await invoke('pending_recovery');
    if (pending) {
      await openRecovery(pending, current);
      return;
    }
    state.facts = await invoke('refresh_facts');
    await runChecks();
    if (current()) show('checks');
  } catch (error) {
    if (current()) fail(inspectError, error);
  }
});

// ---- Recovery stage --------------------------------------------------------------------

const recoveryError = $('recovery-error');
const reviewButton = $('review-recovery');
const RECOVERY_LOCKED = [
  'pick-restore-primary',
  'recovery-uninstall',
  'recovery-delete-data',
  'restart-stock-recovery',
  'recovery-back',
];
let unlockRecovery = () => {};

const REVIEW_PHASES = {
  waiting_for_session: 'Starting review and waiting for the tablet connection…',
  connecting: 'Reconnecting to the tablet…',
  reading_tablet: 'Reading the tablet’s current system and slot information…',
  waiting_for_stock_boot: 'Waiting for stock reMarkable OS to finish its boot checks…',
  checking_safety: 'Checking the tablet identity and recovery safety gates…',
  reading_recovery_records: 'Reading saved recovery records on this computer…',
  building_plan: 'Preparing the restore or uninstall plan…',
};

function renderReviewDisplay(display) {
  const card = $('recovery-review-progress');
  const height = card.offsetHeight;
  setText(
    $('recovery-review-phase'),
    (Object.hasOwn(REVIEW_PHASES, display.phase) && REVIEW_PHASES[display.phase]) ||
      'Finishing the recovery review…',
  );
  setText(
    $('recovery-review-timing'),
    `Elapsed: ${display.elapsedSeconds}s · Last backend activity: ${display.idleSeconds}s ago`,
  );
  setText(
    $('recovery-review-stale'),
    display.monitorLost
      ? 'Progress monitoring has stopped responding. This review may be stale. Keep the tablet connected; the review will stop if it cannot finish.'
      : display.stale
        ? 'No new backend activity for at least 30 seconds. The review may be stalled; a slow connection or disk can also cause this. Keep the tablet connected while the remaining checks time out.'
        : '',
  );
  // The whole card stays in sight as its lines fill and its warning comes and goes.
  if (card.offsetHeight !== height) bringIntoView(card);
}

function setReviewBusy(busy) {
  if (busy) {
    unlockRecovery = lockControls(RECOVERY_LOCKED);
  } else {
    unlockRecovery();
    unlockRecovery = () => {};
  }
  reviewButton.setAttribute('aria-busy', busy ? 'true' : 'false');
  setHidden($('recovery-review-spinner'), !busy);
  updateRecoveryEnabled();
}

function updateRecoveryEnabled() {
  const reviewing = recoveryMonitor.isRunning();
  const uninstall = $('recovery-uninstall').checked;
  reviewButton.textContent = reviewing
    ? 'Reviewing…'
    : uninstall
      ? 'Review uninstall'
      : 'Restore inactive slot…';
  updatePrimary(reviewButton, {
    disabled:
      reviewing ||
      (!!state.facts && state.facts.android_running === true) ||
      !InstallerLogic.canReviewRecovery(state.restorePrimary, uninstall),
  });
}

const INTERRUPTED_TITLES = {
  install: 'An earlier installation was interrupted',
  restore: 'An earlier restore was interrupted',
  uninstall: 'An earlier uninstall was interrupted',
};

// `current` tells whether the user is still where this was asked for (see `onCommandClick`).
async function openRecovery(known, current = () => true) {
  state.pendingRecovery = known ? known : await invoke('pending_recovery');
  if (!current()) return;
  const record = state.pendingRecovery;
  setHidden($('pending-recovery'), !record);
  if (record) {
    $('pending-recovery-title').textContent =
      (Object.hasOwn(INTERRUPTED_TITLES, record.planKind) && INTERRUPTED_TITLES[record.planKind]) ||
      'An earlier operation was interrupted';
    const shown = InstallerLogic.recoveryBackupShown(
      record,
      state.restorePrimary,
      state.restorePickedUnder,
    );
    state.restorePrimary = shown.set;
    state.restorePickedUnder = shown.which === 'selected' ? record.sessionId : null;
    $('restore-primary-path').textContent = {
      selected: `Selected backup selected: ${shown.set}`,
      recorded: `Recorded backup selected: ${shown.set}`,
      unavailable: 'The recorded backup folder is unavailable. Choose its current location.',
      none: 'No backup folder chosen.',
    }[shown.which];
    $('pick-restore-primary').textContent = shown.set
      ? 'Choose a different backup folder…'
      : 'Choose backup folder…';
    const step =
      typeof record.currentTitle === 'string' && record.currentTitle !== ''
        ? record.currentTitle
        : 'the inactive-root write';
    $('pending-recovery-detail').textContent =
      `Session ${record.sessionId} reached ${step} on slot ${upper(record.targetSlot)} and did not complete.`;
  }
  setHidden($('stock-recovery-bridge'), !(state.facts && state.facts.android_running === true));
  $('restart-stock-recovery-status').textContent = '';
  updateRecoveryEnabled();
  hideError(recoveryError);
  show('recovery');
}

onCommandClick('restart-stock-recovery', async (current) => {
  const button = $('restart-stock-recovery');
  const status = $('restart-stock-recovery-status');
  hideError(recoveryError);
  button.textContent = 'Returning to stock…';
  status.textContent =
    'Verifying stock, safely shutting down Android, rebooting, and waiting for stock to finish its boot checks. This can take several minutes. Keep the tablet connected by USB and leave this installer open.';
  try {
    // The fresh facts are kept wherever the user is by now.
    state.facts = await invoke('restart_stock_for_recovery');
    if (!current()) return;
    setHidden($('stock-recovery-bridge'), true);
    await openRecovery(state.pendingRecovery, current);
  } catch (error) {
    status.textContent = '';
    if (current()) fail(recoveryError, error);
  } finally {
    button.textContent = 'Boot untouched stock slot';
  }
});

onCommandClick('pick-restore-primary', async () => {
  hideError(recoveryError);
  try {
    const folder = await invoke('pick_restore_set');
    if (typeof folder === 'string' && folder !== '') {
      state.restorePrimary = folder;
      state.restorePickedUnder = state.pendingRecovery ? state.pendingRecovery.sessionId : null;
      $('restore-primary-path').textContent = `Selected backup: ${folder}`;
      $('pick-restore-primary').textContent = 'Choose a different backup folder…';
      updateRecoveryEnabled();
    }
  } catch (error) {
    fail(recoveryError, error);
  }
});

$('recovery-uninstall').addEventListener('change', () => {
  const uninstall = $('recovery-uninstall').checked;
  const deleteData = $('recovery-delete-data');
  deleteData.disabled = !uninstall;
  if (!uninstall) deleteData.checked = false;
  updateRecoveryEnabled();
});

reviewButton.addEventListener('click', async () => {
  if (recoveryMonitor.isRunning()) return;
  hideError(recoveryError);
  state.plan = null;
  $('start').disabled = true;
  const card = $('recovery-review-progress');
  setHidden(card, false);
  card.focus({ preventScroll: true });
  bringIntoView(card);
  try {
    const plan = await recoveryMonitor.start({
      uninstall: $('recovery-uninstall').checked,
      deleteAndroidData: $('recovery-delete-data').checked,
    });
    if (plan === null || plan === undefined) return;
    setHidden(card, true);
    showPlanForConfirmation(plan, 'recovery');
  } catch (error) {
    $('recovery-review-phase').textContent = 'Review stopped. No restore or uninstall has started.';
    $('recovery-review-stale').textContent = '';
    fail(recoveryError, error);
  }
});

$('recovery-back').addEventListener('click', () => showActions());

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
progressListenerReady = bridge.listen('installer://step', (payload) => renderProgress(payload)).then(
  () => true,
  (error) => {
    invoke('report_progress_listener_failure', { message: String(error) }).catch(() => {});
    return false;
  },
);
updateConnectEnabled();
bridge.ready();
show('connect');
