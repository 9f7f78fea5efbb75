/*
 * Builds and logs the event that records how a storage decision ended: `log_storage_settled`
 * checks for a logger, then leaves the payload to `storage_settled_fields`.
 */
#include "execution/storage_settled.hpp"

#include <string>

namespace vd::runtime {

Fields storage_settled_fields(bool replace_requested, std::string_view stdout_text,
                              std::uint32_t exit_status, bool refused,
                              core::StorageOutcome outcome) {
  Fields fields = Fields::object();
  fields["requested"] = replace_requested ? "replace" : "keep";
  fields["remote_status"] = exit_status;
  fields["outcome"] =
      refused ? std::string("refused") : std::string(core::storage_outcome_name(outcome));
  // The check is read from the remote output whatever the exit status or refusal. When there is
  // none the key stays, with a null, so the event has the same four keys either way.
  const auto check = core::storage_filesystem_check(stdout_text);
  fields["filesystem_check"] = check ? Fields(*check) : Fields(nullptr);
  return fields;
}

void log_storage_settled(const std::optional<DiagnosticLogger>& logger, bool replace_requested,
                         std::string_view stdout_text, std::uint32_t exit_status, bool refused,
                         core::StorageOutcome outcome) {
  if (!logger) return;
  logger->log_event(
      "android_storage_settled",
      storage_settled_fields(replace_requested, stdout_text, exit_status, refused, outcome));
}

}  // namespace vd::runtime
