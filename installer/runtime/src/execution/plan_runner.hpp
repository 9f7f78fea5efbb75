#pragma once

// Runs one confirmed plan from its first step to its last: the installer lock, the checks before
// the first step, the journal at every step, progress with waiting notices, the usage milestones
// and the closing work of restore and uninstall runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "catalog/https_client.hpp"
#include "device/tablet_session.hpp"
#include "execution/execution_context.hpp"
#include "execution/step_executor.hpp"
#include "facts/device_facts.hpp"
#include "host/host_sleep.hpp"
#include "host/progress.hpp"
#include "plans/operation_plan.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::runtime {

// What the page passes when the user ticked the device-write warning; the runner accepts a device
// write only with exactly this text.
inline constexpr std::string_view kDeviceWriteAcknowledgement =
    "ACCEPT-RESPONSIBILITY-FOR-WRITING-TO-MY-TABLET";
static_assert(kDeviceWriteAcknowledgement.size() == 46);

inline constexpr std::string_view kInstallerLockBusyText =
    "another installer or recovery operation is already running from this state directory";

using HostStorageCheck = std::function<Status(
    const std::filesystem::path& downloads_folder, const std::filesystem::path& backup_folder,
    const std::vector<core::Step>& steps, const core::DeviceFacts& facts,
    const std::optional<DiagnosticLogger>& logger)>;

// The host storage validation over the plan's download steps.
Status check_host_storage(const std::filesystem::path& downloads_folder,
                          const std::filesystem::path& backup_folder,
                          const std::vector<core::Step>& steps, const core::DeviceFacts& facts,
                          const std::optional<DiagnosticLogger>& logger);

// What tests replace; the defaults are the real ones.
struct PlanRunnerSeams {
  HostStorageCheck host_storage = check_host_storage;
  std::shared_ptr<WaitClock> clock = system_wait_clock();  // of the waits inside steps
  HttpsClientSeams https_seams;
  HostSleepSetup host_sleep;
  std::chrono::milliseconds tick{2000};  // the waiting notices' interval
  // The precise system clock the run's start time is read from.
  std::function<std::chrono::system_clock::time_point()> system_clock =
      std::chrono::system_clock::now;
};

// The text when present and not empty, else this process's id in decimal.
std::string session_run_id(const std::optional<std::string>& session_id);

// The `primary_set` of the plan's first backup-set check, if any.
std::optional<std::filesystem::path> first_backup_set(const std::vector<core::Step>& steps);

// True when the step changes the tablet: transfers onto it, and commands holding one of the
// device-write texts.
bool step_writes_device(const core::StepTransport& transport);

// A waiting notice from a step's last report, or none while the report is younger than 2 seconds.
std::optional<ProgressStep> waiting_notice(const StepProgressReporter::Snapshot& last,
                                           std::chrono::steady_clock::time_point now);

Status execute_plan(const ExecutionContext& context, ProgressSink& sink,
                    std::string_view confirmation, std::string_view write_acknowledgement,
                    TabletDevice& device, const core::OperationPlan& plan,
                    const core::DeviceFacts& facts, const PlanRunnerSeams& seams = {});

}  // namespace vd::runtime
