#pragma once

// What a plan run lends to every step: its folders, its log and its cancellation flag, and the
// table of host files whose content the run has verified.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "host/diagnostics.hpp"
#include "host/progress.hpp"

namespace vd::runtime {

struct ExecutionContext {
  std::filesystem::path downloads_folder;
  std::filesystem::path backup_folder;
  std::filesystem::path state_folder;
  std::optional<DiagnosticLogger> logger;
  std::optional<OperationCancelToken> cancel;

  bool cancelled() const { return cancel && cancel->is_cancelled(); }
  void log(std::string_view event, Fields fields) const {
    if (logger) logger->log_event(event, std::move(fields));
  }
};

struct VerifiedArtifact {
  std::filesystem::path path;
  std::string sha256;  // 64 lower-case hex digits
};
// By artifact label; an insert under a label already present replaces the entry.
using VerifiedArtifactTable = std::map<std::string, VerifiedArtifact, std::less<>>;

}  // namespace vd::runtime
