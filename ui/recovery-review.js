// Recovery review monitor. At most one review is active at a time; leaving the recovery stage
// abandons it so that its late answer can never navigate the page.
(function (root) {
  'use strict';

  function create(invoke, onUpdate, onBusy) {
    let active = null;

    function end() {
      if (!active) return;
      active = null;
      if (typeof onBusy === 'function') onBusy(false);
    }

    return {
      isRunning() {
        return active !== null;
      },
      abandon() {
        end();
      },
    };
  }

  const RecoveryReview = Object.freeze({ create });
  root.RecoveryReview = RecoveryReview;
  if (typeof module === 'object' && module && module.exports) module.exports = RecoveryReview;
})(typeof globalThis !== 'undefined' ? globalThis : this);
