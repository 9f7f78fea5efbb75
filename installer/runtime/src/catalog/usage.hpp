#pragma once

// Usage counts: event names and build labels only, posted in the background, dropped on any trouble,
// never delaying the operation that raised them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/https_client.hpp"
#include "host/progress.hpp"

namespace vd::runtime {

enum class UsageEvent : std::uint8_t {
  InstallationStarted = 0,
  InstallationSucceeded = 1,
  InstallationFailed = 2,
  BuildDownloaded = 3,
  BuildInstalled = 4,
  SlotSwitched = 5,
  AndroidLaunched = 6,
};

std::string_view usage_event_name(UsageEvent event);
bool usage_event_carries_build(UsageEvent event);
// The posted body: keys `schema`, `event` and, for events that carry one, `build`, in that order.
std::string usage_request_body(UsageEvent event, const std::optional<std::string>& build);

// The sending end of one operation's queue of 32 messages; the queue closes when the last copy goes.
class UsageReporter {
 public:
  struct Channel;
  explicit UsageReporter(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~UsageReporter();
  UsageReporter(const UsageReporter&) = delete;
  UsageReporter& operator=(const UsageReporter&) = delete;
  // Never waits: a full or closed queue drops the message.
  void offer(UsageEvent event, const std::optional<std::string>& build);

 private:
  std::shared_ptr<Channel> channel_;
};

inline constexpr std::size_t kUsageQueueCapacity = 32;

// None when the build has no usage endpoint; otherwise a reporter with its own sender thread.
std::shared_ptr<UsageReporter> start_usage_reporter(const std::optional<std::string>& endpoint,
                                                    HttpsClientSeams seams = {});

void queue_usage_event(const std::shared_ptr<UsageReporter>& reporter, UsageEvent event,
                       const std::optional<std::string>& build);

// The compiled release-id to build-label table; "other" for an id it does not hold.
std::string usage_build_label_for(const std::optional<std::string>& release_id);

// One reporting operation's milestones, each turned into at most one event.
class OperationUsage {
 public:
  OperationUsage(std::shared_ptr<UsageReporter> reporter, std::string build_label)
      : reporter_(std::move(reporter)), build_label_(std::move(build_label)) {}
  void record_milestone(OperationMilestone milestone);
  const std::string& build_label() const { return build_label_; }

 private:
  std::mutex mutex_;
  bool started_ = false, finished_ = false, downloaded_ = false;
  bool build_downloaded_sent_ = false, build_installed_sent_ = false;
  bool slot_switched_sent_ = false, android_launched_sent_ = false;
  std::shared_ptr<UsageReporter> reporter_;
  std::string build_label_;
};

OperationUsage usage_build_label(std::shared_ptr<UsageReporter> reporter,
                                 const std::optional<std::string>& release_id);

}  // namespace vd::runtime
