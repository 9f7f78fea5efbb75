#pragma once

// The installation workspace under the folder the user picks: `Verdane/downloads` shared by all
// runs, and one new `Verdane/runs/install-<label>` folder per pick, all protected and reached
// without links.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {

struct InstallationWorkspace {
  std::filesystem::path downloads_dir;  // created and protected
  std::filesystem::path run_dir;        // created and protected
  std::filesystem::path backup_dir;     // inside the run folder; not created here
  std::filesystem::path logs_dir;       // inside the run folder; not created here
};

// Keeps only '-', digits and ASCII letters, in order.
std::string sanitize_run_label(std::string_view label);

// `label` is the diagnostic session id; when nothing of it survives, the current Unix time in
// milliseconds labels the run.
Result<InstallationWorkspace> prepare_installation_workspace(
    const std::filesystem::path& picked, std::string_view label,
    const std::function<std::uint64_t()>& clock = unix_time_ms);

// Succeeds when no existing part of the path is a link or other redirection.
Status refuse_path_redirections(const std::filesystem::path& path);

// Makes the folder exist as a plain directory reached without links, and protects it.
Status ensure_protected_directory(const std::filesystem::path& path);

}  // namespace vd::runtime
