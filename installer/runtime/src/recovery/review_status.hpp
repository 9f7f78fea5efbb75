#pragma once

// The status record of the current or last recovery review, behind its own short-held mutex so
// that the page's polls answer while the review holds the work state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::runtime {

inline constexpr std::string_view kReviewStatusUnavailable = "Review status is unavailable.";
inline constexpr std::string_view kReviewAlreadyRunning =
    "A recovery review is already running. Wait for it to finish.";

// Compared by identity: only the review that created the record may change it.
using ReviewOwner = std::shared_ptr<const int>;

struct ReviewSnapshot {
  std::string request_id;
  std::uint64_t sequence = 0;
  std::string phase;
  std::string status;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t idle_seconds = 0;
};
// Keys `requestId`, `sequence`, `phase`, `status`, `elapsedSeconds`, `idleSeconds`.
json::Ordered review_snapshot_json(const ReviewSnapshot& snapshot);

class ReviewStatusSlot {
 public:
  explicit ReviewStatusSlot(std::shared_ptr<WaitClock> clock = system_wait_clock())
      : clock_(std::move(clock)) {}

  // A new "running" record in phase "waiting_for_session", unless one is running.
  Result<ReviewOwner> begin(std::string request_id);
  // Changes the owner's running record; anything else is left as it is. Never fails.
  void set_phase(const ReviewOwner& owner, std::optional<std::string_view> phase,
                 std::string_view status) noexcept;
  // None before the first review.
  Result<std::optional<ReviewSnapshot>> snapshot() const;
  // A holder that failed while holding the lock leaves the record unusable, as a poisoned lock.
  void break_for_tests();

 private:
  struct Record {
    std::string request_id;
    std::string phase;
    std::string status;
    std::uint64_t sequence = 0;
    WaitClock::TimePoint started;
    WaitClock::TimePoint changed;
    ReviewOwner owner;
  };
  std::shared_ptr<WaitClock> clock_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::optional<Record> record_;
};

// Held for the span of one review; when it goes, a review that is still running becomes
// "interrupted".
class RecoveryReviewGuard {
 public:
  RecoveryReviewGuard(std::shared_ptr<ReviewStatusSlot> slot, ReviewOwner owner)
      : slot_(std::move(slot)), owner_(std::move(owner)) {}
  RecoveryReviewGuard(const RecoveryReviewGuard&) = delete;
  RecoveryReviewGuard& operator=(const RecoveryReviewGuard&) = delete;
  ~RecoveryReviewGuard() { slot_->set_phase(owner_, std::nullopt, "interrupted"); }

 private:
  std::shared_ptr<ReviewStatusSlot> slot_;
  ReviewOwner owner_;
};

}  // namespace vd::runtime
