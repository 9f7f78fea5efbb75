#include "recovery/review_status.hpp"

namespace vd::runtime {

json::Ordered review_snapshot_json(const ReviewSnapshot& snapshot) {
  json::Ordered out = json::Ordered::object();
  out["requestId"] = snapshot.request_id;
  out["sequence"] = snapshot.sequence;
  out["phase"] = snapshot.phase;
  out["status"] = snapshot.status;
  out["elapsedSeconds"] = snapshot.elapsed_seconds;
  out["idleSeconds"] = snapshot.idle_seconds;
  return out;
}

Result<ReviewOwner> ReviewStatusSlot::begin(std::string request_id) {
  std::lock_guard lock(mutex_);
  if (broken_) return Error(std::string(kReviewStatusUnavailable));
  if (record_ && record_->status == "running") return Error(std::string(kReviewAlreadyRunning));
  try {
    auto owner = std::make_shared<const int>(0);
    const auto now = clock_->now();
    record_ = Record{std::move(request_id), "waiting_for_session", "running", 1, now, now, owner};
    return ReviewOwner(owner);
  } catch (...) {
    broken_ = true;
    return Error(std::string(kReviewStatusUnavailable));
  }
}

void ReviewStatusSlot::set_phase(const ReviewOwner& owner, std::optional<std::string_view> phase,
                                 std::string_view status) noexcept {
  std::lock_guard lock(mutex_);
  if (broken_ || !record_ || record_->owner != owner || record_->status != "running") return;
  try {
    if (phase) record_->phase = std::string(*phase);
    record_->status = std::string(status);
    ++record_->sequence;
    record_->changed = clock_->now();
  } catch (...) {
    broken_ = true;
  }
}

Result<std::optional<ReviewSnapshot>> ReviewStatusSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  if (broken_) return Error(std::string(kReviewStatusUnavailable));
  if (!record_) return std::optional<ReviewSnapshot>();
  const auto now = clock_->now();
  auto whole_seconds = [&](WaitClock::TimePoint since) -> std::uint64_t {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  };
  try {
    return std::optional<ReviewSnapshot>(
        ReviewSnapshot{record_->request_id, record_->sequence, record_->phase, record_->status,
                       whole_seconds(record_->started), whole_seconds(record_->changed)});
  } catch (...) {
    return Error(std::string(kReviewStatusUnavailable));
  }
}

void ReviewStatusSlot::break_for_tests() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

}  // namespace vd::runtime
