#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "execution/lifecycle_outcomes.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {

// Writes `android_storage_settled` {requested, remote_status, outcome, filesystem_check} when a
// logger is present; `outcome` is ignored when `refused`.
void log_storage_settled(const std::optional<DiagnosticLogger>& logger, bool replace_requested,
                         std::string_view stdout_text, std::uint32_t exit_status, bool refused,
                         core::StorageOutcome outcome);

// The event's fields, as written.
Fields storage_settled_fields(bool replace_requested, std::string_view stdout_text,
                              std::uint32_t exit_status, bool refused,
                              core::StorageOutcome outcome);

}  // namespace vd::runtime
