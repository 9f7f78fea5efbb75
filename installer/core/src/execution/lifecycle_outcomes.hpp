#pragma once

// What the tablet's Android storage, runtime removal, boot and health scripts print and answer,
// read back into outcomes and the step texts the user sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vd::core {

// ---- Android storage ----

enum class StorageOutcome { Absent, Kept, Repaired, Removed, Created };

// "absent", "kept", "repaired", "removed" or "created".
std::string_view storage_outcome_name(StorageOutcome outcome);

inline constexpr std::string_view kStorageFsckPrefix = "VDINSTALLER_STORAGE_FSCK ";

// The outcome the script's exit status and output prove, or the error that the user sees.
Result<StorageOutcome> parse_storage_outcome(std::uint32_t exit_status,
                                             std::string_view stdout_text);

// The text after "VDINSTALLER_STORAGE_FSCK " on the first line that begins with it, when it holds
// only ASCII letters, digits, "=" and blanks.
std::optional<std::string> storage_filesystem_check(std::string_view stdout_text);

// Which step ran the storage script.
enum class StorageStep { Settle, Create };

// The step's closing detail for an outcome, or the error that fails it.
Result<std::string> storage_step_detail(StorageStep step, StorageOutcome outcome);

// The progress detail while the script runs.
std::string storage_progress_detail(StorageStep step, bool replace, std::uint64_t size_bytes);

// ---- runtime removal ----

inline constexpr std::string_view kRuntimeRemovedMarker = "VDINSTALLER_RUNTIME_REMOVED";
inline constexpr std::string_view kUserDataRemovedMarker = "VDINSTALLER_USERDATA_REMOVED";
inline constexpr std::string_view kStockPolicyRestoredMarker = "VDINSTALLER_STOCK_POLICY_RESTORED";

// The removal's output confirms what was asked: the runtime line, and the app-data line when the
// app data was to go. Else "Android runtime removal did not confirm the requested cleanup".
Status check_runtime_removal_output(std::string_view stdout_text, bool delete_user_data);
// "Android runtime removed; app data retained." or "Android runtime and app-data removal verified."
std::string_view runtime_removal_detail(bool delete_user_data);

// The closing detail of a step judged by exit status alone: the last line of the trimmed output,
// "done" when there is none.
std::string last_line_detail(std::string_view trimmed_stdout);

// ---- boot and health ----

inline constexpr std::string_view kRebootQueuedMarker = "VDINSTALLER_REBOOT_QUEUED";
inline constexpr std::string_view kAndroidHealthyMarker = "VDINSTALLER_ANDROID_HEALTHY";
inline constexpr std::string_view kAndroidPendingPrefix = "VDINSTALLER_ANDROID_PENDING ";

// The restart counts as requested when the output holds the queued line, or when the run ended in
// an error (the connection went down with the restart).
bool restart_requested(bool run_failed, std::string_view stdout_text);

// The fields of one "VDINSTALLER_ANDROID_PENDING ..." line.
struct HealthPending {
  std::string slot;
  std::string smoke;
  std::string units;
  std::string ready;
  std::string session;
  std::string gpu;
  bool operator==(const HealthPending&) const = default;
};

struct HealthAnswer {
  bool healthy = false;
  std::optional<HealthPending> pending;  // the first well-formed pending line, when not healthy
  bool operator==(const HealthAnswer&) const = default;
};

// Healthy only for exit status 0 together with the whole healthy line.
HealthAnswer parse_health_answer(std::uint32_t exit_status, std::string_view stdout_text);

}  // namespace vd::core
