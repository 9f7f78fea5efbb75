#pragma once

// The host side of one plan step: the kind's own work over the transport it was rendered into,
// the three ways a tablet script's output is judged, and the verified files the run keeps.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/https_client.hpp"
#include "device/command_output.hpp"
#include "device/tablet_session.hpp"
#include "execution/execution_context.hpp"
#include "execution/step_progress.hpp"
#include "execution/step_transport.hpp"
#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::runtime {

// What every step of one run shares. The facts are the run's current ones (a rebind replaces
// them); the table holds the host files the run has verified.
struct StepContext {
  TabletDevice& device;
  StepProgressReporter& reporter;
  const ExecutionContext& execution;
  core::DeviceFacts& facts;
  VerifiedArtifactTable& artifacts;
  WaitClock& clock;              // of the first boot's and the health check's waits
  HttpsClientSeams https_seams;  // for the artifact client of download steps
};

// The outcome tests of tablet scripts (a health answer is read by `parse_health_answer`).
// The marker anywhere in standard output, whatever the exit status.
bool marker_anywhere(const CommandOutput& output, std::string_view marker);
// Exit status 0 required ("the tablet returned status {}: {}" otherwise); the last line of the
// trimmed output is the detail, "done" when there is none.
Result<std::string> last_line_after_success(const CommandOutput& output);

// The transport variant (its index in `StepTransport::Variant`) the kind runs its own work with;
// none for `download`, which takes any.
std::optional<std::size_t> own_transport_index(core::StepKind kind);

// Carries out one step; answers its one-line completion detail. Never retries the step.
Result<std::string> execute_step(const core::Step& step, const core::StepTransport& transport,
                                 StepContext& context);

}  // namespace vd::runtime
