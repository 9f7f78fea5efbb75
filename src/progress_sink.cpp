/*
 * Turns each step a run reports into a numbered event, stores it in the shared slot and then
 * pushes it to the page. A push that fails or throws a standard exception is logged and goes no
 * further.
 */
#include "progress_sink.hpp"

namespace vd::app {

ProgressEventSink::ProgressEventSink(EventEmitter emitter, std::string run_id,
                                     std::shared_ptr<ProgressSlot> latest,
                                     runtime::DiagnosticLogger logger,
                                     runtime::OperationUsage* usage)
    : emitter_(std::move(emitter)),
      run_id_(std::move(run_id)),
      latest_(std::move(latest)),
      logger_(std::move(logger)),
      usage_(usage) {}

void ProgressEventSink::emit_progress_step(runtime::ProgressStep step) {
  // fetch_add returns the old value, so a new sink's first event carries 1 and its second 2.
  ProgressEvent event{run_id_, sequence_.fetch_add(1) + 1, std::move(step)};
  // Stored before the push, so a poll never lags behind the pushed events.
  latest_->store(event);
  Status pushed = [&]() -> Status {
    try {
      return emitter_(kProgressEventName, progress_event_json(event));
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }();
  if (!pushed) {
    logger_.log_event("progress_event_emit_failed", {{"error", pushed.error().joined()}});
  }
}

void ProgressEventSink::record_operation_milestone(runtime::OperationMilestone milestone) {
  if (usage_) usage_->record_milestone(milestone);
}

}  // namespace vd::app
