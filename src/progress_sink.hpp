#pragma once

// The shell's side of a plan run's progress: each report is numbered, kept as the latest progress
// and pushed to the page as "installer://step"; milestones become usage counts.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "catalog/usage.hpp"

namespace vd::app {

inline constexpr std::string_view kProgressEventName = "installer://step";

// Pushes one event to the page; fails when the event cannot be delivered.
using EventEmitter = std::function<Status(std::string_view event, const json::Ordered& payload)>;

class ProgressEventSink : public runtime::ProgressSink {
 public:
  // `usage` may be null (a build without usage counts); it must outlive the sink.
  ProgressEventSink(EventEmitter emitter, std::string run_id, std::shared_ptr<ProgressSlot> latest,
                    runtime::DiagnosticLogger logger, runtime::OperationUsage* usage);

  void emit_progress_step(runtime::ProgressStep step) override;
  void record_operation_milestone(runtime::OperationMilestone milestone) override;

 private:
  EventEmitter emitter_;
  std::string run_id_;
  std::shared_ptr<ProgressSlot> latest_;
  runtime::DiagnosticLogger logger_;
  runtime::OperationUsage* usage_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace vd::app
