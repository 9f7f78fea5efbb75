// Recovery review monitor. At most one review is active at a time; leaving the recovery stage
// abandons it so that its late answer can never navigate the page. Liveness is judged by the
// program's own activity (its status sequence and idle time), not by poll answers arriving.
(function (root) {
  'use strict';

  const STALE_MS = 30000;
  const MONITOR_STALE_MS = 15000;
  const DEADLINE_MS = 195000;
  const TIMEOUT_MESSAGE =
    'Recovery review stopped responding. No restore or uninstall has started. Keep the tablet awake and connected, then review again. If it repeats, restart the installer and open the active log.';

  function randomUuid() {
    const crypto = root.crypto;
    if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const DEFAULT_SERVICES = {
    now: () => root.performance.now(),
    every: (callback, ms) => root.setInterval(callback, ms),
    cancel: (timer) => root.clearInterval(timer),
    newId: randomUuid,
  };

  function create(invoke, onUpdate, onBusy, services = {}) {
    const { now, every, cancel, newId } = { ...DEFAULT_SERVICES, ...services };
    let active = null;

    function display(review) {
      if (typeof onUpdate !== 'function') return;
      const at = now();
      onUpdate({
        phase: review.phase,
        elapsedSeconds: Math.max(0, Math.floor((at - review.started) / 1000)),
        idleSeconds: Math.max(0, Math.floor((at - review.progressAt) / 1000)),
        stale: at - review.progressAt >= STALE_MS,
        monitorLost: at - review.contactAt >= MONITOR_STALE_MS,
      });
    }

    // Ends the review once: later ends of the same review (its answer after an abandon, say)
    // find it no longer active and change nothing.
    function end(review, outcome) {
      if (active !== review) return;
      cancel(review.timer);
      active = null;
      if (typeof onBusy === 'function') onBusy(false);
      review.finish(outcome);
    }

    function poll(review) {
      if (active !== review || review.polling) return;
      review.polling = true;
      let call;
      try {
        call = Promise.resolve(invoke('recovery_review_status'));
      } catch (error) {
        call = Promise.reject(error);
      }
      call
        .then((status) => {
          if (active !== review || !status || typeof status !== 'object') return;
          if (status.requestId !== review.id) return;
          const { sequence } = status;
          if (!Number.isInteger(sequence) || sequence < 0 || sequence > Number.MAX_SAFE_INTEGER) return;
          if (sequence < review.sequence) return;
          const at = now();
          review.contactAt = at;
          if (sequence > review.sequence) {
            review.sequence = sequence;
            review.phase = typeof status.phase === 'string' ? status.phase : String(status.phase);
            const idle =
              typeof status.idleSeconds === 'number' && status.idleSeconds > 0 ? status.idleSeconds : 0;
            // An old answer never presents old work as fresh activity.
            review.progressAt = Math.min(at, at - idle * 1000);
          }
          display(review);
        })
        .catch(() => {
          // The independent clock shows a lost monitor; a failed poll hides nothing.
        })
        .finally(() => {
          review.polling = false;
        });
    }

    function tick(review) {
      if (active !== review) return;
      if (now() - review.started >= DEADLINE_MS) {
        end(review, { error: TIMEOUT_MESSAGE });
        return;
      }
      display(review);
      poll(review);
    }

    function start(request) {
      if (active) return Promise.resolve(null);
      return new Promise((resolve, reject) => {
        const at = now();
        const review = {
          id: newId(),
          started: at,
          progressAt: at,
          contactAt: at,
          phase: 'waiting_for_session',
          sequence: 0,
          polling: false,
          timer: null,
          finish(outcome) {
            if ('error' in outcome) reject(outcome.error);
            else resolve(outcome.value);
          },
        };
        active = review;
        if (typeof onBusy === 'function') onBusy(true);
        display(review);
        if (active !== review) return;
        review.timer = every(() => tick(review), 1000);
        const args = { request: { ...request, reviewId: review.id } };
        let call;
        try {
          call = Promise.resolve(invoke('build_recovery_plan', args));
        } catch (error) {
          call = Promise.reject(error);
        }
        poll(review);
        call.then(
          (plan) => {
            // Timers can be throttled while the window is hidden: the deadline is checked again.
            if (now() - review.started >= DEADLINE_MS) end(review, { error: TIMEOUT_MESSAGE });
            else end(review, { value: plan });
          },
          (error) => end(review, { error }),
        );
      });
    }

    return {
      isRunning() {
        return active !== null;
      },
      start,
      abandon() {
        if (active) end(active, { value: null });
      },
    };
  }

  const RecoveryReview = Object.freeze({
    create,
    randomUuid,
    STALE_MS,
    MONITOR_STALE_MS,
    DEADLINE_MS,
    TIMEOUT_MESSAGE,
  });
  root.RecoveryReview = RecoveryReview;
  if (typeof module === 'object' && module && module.exports) module.exports = RecoveryReview;
})(typeof globalThis !== 'undefined' ? globalThis : this);
