#pragma once

// The one managed state of the program, shared by every page command.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "catalog/build_config.hpp"
#include "catalog/https_client.hpp"
#include "catalog/release_index.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"
#include "host/host_sleep.hpp"
#include "host/progress.hpp"
#include "plans/prepared_plan.hpp"
#include "recovery/review_status.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::app {

// One progress report as the page receives it.
struct ProgressEvent {
  std::string run_id;
  std::uint64_t sequence = 0;
  runtime::ProgressStep step;
};
// camelCase keys in the page's order; a fraction that is not finite is written as null.
json::Ordered progress_event_json(const ProgressEvent& event);

// The latest event of the current or last run. A holder that fails mid-copy leaves it broken for
// good: reports are then still pushed but no longer stored.
class ProgressSlot {
 public:
  void store(const ProgressEvent& event);
  void clear();
  // Nothing in the outer optional when the slot is broken.
  std::optional<std::optional<ProgressEvent>> snapshot() const;
  void break_for_tests();

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::optional<ProgressEvent> event_;
};

// A mutex that serves waiters in the order in which they asked. Commands hold it on their own
// thread, so waiting blocks only that command.
class FifoMutex {
 public:
  void lock();
  void unlock();
  // How many hold or wait for it.
  std::uint64_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The per-tablet working set. Fields are added by the commands that fill them.
struct WorkState {
  std::optional<runtime::TabletSession> tablet_session;
  std::optional<core::DeviceFacts> facts;
  std::optional<core::ReleaseIndex> releases;
  // The last plan built, until a run takes it or a command that invalidates it empties it.
  std::optional<core::PreparedPlan> prepared_plan;
  std::optional<std::filesystem::path> downloads_dir;
  std::optional<std::filesystem::path> backup_dir;
  std::optional<std::filesystem::path> restore_set;
  // The session id of the recovery record on show when the user picked `restore_set`; none for a
  // folder taken from a record, or picked while no record was known.
  std::optional<std::string> restore_set_picked_under;
  // The record that pending_recovery answered last, which is the one the page shows.
  std::optional<std::string> shown_recovery_record;

  void clear_restore_set() {
    restore_set.reset();
    restore_set_picked_under.reset();
  }

  // Keeps a newly verified release list; a plan built from the earlier one goes, as it may name
  // a release that is gone or changed.
  void store_releases(core::ReleaseIndex index) {
    releases = std::move(index);
    prepared_plan.reset();
  }
};

struct LockedWorkState {
  std::unique_lock<FifoMutex> lock;
  WorkState& state;
};

// What the compiled build configuration tells the shell.
struct BuildSettings {
  std::string distribution_mode;  // "production" or "test"
  std::string github_link;
  std::string website_link;
  std::optional<std::string> usage_endpoint;  // none: usage counts are not sent
};

struct AppState {
  explicit AppState(std::string_view boot_profiles_json) : boot_profiles_json(boot_profiles_json) {}

  // The offline boot-profile document compiled into this program, read again on every boot plan.
  const std::string_view boot_profiles_json;
  std::filesystem::path default_downloads_dir;
  std::filesystem::path state_dir;
  std::filesystem::path host_trust_path;
  runtime::DiagnosticLogger logger;
  runtime::OperationCancelToken cancel_token;
  std::shared_ptr<ProgressSlot> latest_progress = std::make_shared<ProgressSlot>();
  std::shared_ptr<std::atomic<bool>> operation_active = std::make_shared<std::atomic<bool>>(false);
  BuildSettings build;
  // The build configuration the commands read; tests point it at a catalog of their own.
  const core::InstallerBuildConfig* build_config = &core::compiled_build_config();
  // How the catalog client reaches its servers; tests point it at loopback.
  runtime::HttpsClientSeams https_seams;
  // The recovery waits' clock and the power service; tests bring their own.
  std::shared_ptr<runtime::WaitClock> wait_clock = runtime::system_wait_clock();
  runtime::HostSleepSetup sleep_setup;
  // The current or last recovery review's status, answered while the review holds the work state.
  std::shared_ptr<runtime::ReviewStatusSlot> review_status =
      std::make_shared<runtime::ReviewStatusSlot>();
  // The bound of each attempt to read the tablet's facts after an operation.
  std::chrono::milliseconds final_status_attempt_limit{15000};

  LockedWorkState lock_work_state() {
    std::unique_lock lock(work_state_mutex_);
    return {std::move(lock), work_state_};
  }

 private:
  FifoMutex work_state_mutex_;
  WorkState work_state_;
};

inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kComponent = "verdane-installer";
// The source revision this program was built from: 40 lower-case hexadecimal digits.
std::string_view build_id();

}  // namespace vd::app
