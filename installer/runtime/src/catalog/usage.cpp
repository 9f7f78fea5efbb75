/*
 * Posts small usage events from a background thread so that the operation raising them is not held
 * up by the network. `OperationUsage` decides which milestones become events, `UsageReporter` puts
 * them in a bounded queue, and a detached sender takes them out one by one and posts them.
 * Reporter and sender share one `Channel`, whose mutex guards both the queue and the closed flag.
 * Destroying the reporter closes the channel, after which the sender finishes what is queued and
 * ends.
 */
#include "catalog/usage.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include "base/json.hpp"

namespace vd::runtime {
namespace embedded {
std::string_view usage_build_registry_json();
}

struct UsageMessage {
  UsageEvent event;
  std::uint8_t version = 1;
  std::optional<std::string> build;
};

// Held by shared pointer from both the reporter and the sender thread, so it lives until the later
// of the two is done. `mutex` must be held to touch `queue` or `closed`.
struct UsageReporter::Channel {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<UsageMessage> queue;
  bool closed = false;
};

namespace {

// Takes its arguments by value because the detached thread can run on after the caller's objects
// are gone.
void send_usage_counts(std::shared_ptr<UsageReporter::Channel> channel, std::string endpoint,
                       HttpsClientSeams seams) {
  for (;;) {
    UsageMessage message;
    {
      std::unique_lock<std::mutex> lock(channel->mutex);
      // The predicate is tested before sleeping and after each wake-up, so a message queued before
      // the thread got here is not missed and a spurious wake-up does no harm.
      channel->wake.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
      if (channel->queue.empty()) return;  // closed and drained
      message = std::move(channel->queue.front());
      channel->queue.pop_front();
    }
    // The lock has been released by now, so `offer` does not wait behind a slow request. The
    // message has already left the queue, so if no client can be made it is dropped, not retried.
    auto client = HttpsClient::create(HttpsClientKind::UsageCounts, seams);
    if (!client.ok()) continue;
    HttpRequest request{.method = "POST",
                        .url = endpoint,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = usage_request_body(message.event, message.build)};
    // The answer, whatever it is, changes nothing.
    (void)client->send(request, nullptr, nullptr);
  }
}

// The table is parsed on first use, and the language makes that initialization happen once even
// when several threads arrive together.
const std::map<std::string, std::string>& build_registry() {
  // Never destroyed, like every global a background sender may touch during exit.
  static const std::map<std::string, std::string>* registry = new std::map<std::string, std::string>([] {
    std::map<std::string, std::string> table;
    auto node = json::parse(embedded::usage_build_registry_json());
    bool valid = node.ok() && node->is_object();
    if (valid) {
      for (const json::Member& m : node->members) {
        // A value that is not a string spoils the whole table; the loop runs on, but the abort
        // below follows before anything can be looked up.
        if (m.value.kind != json::Node::Kind::String) valid = false;
        table[m.key] = m.value.string;
      }
    }
    if (!valid) {
      // The table is compiled in, so bad content is a build mistake and not a runtime condition to
      // recover from.
      std::fputs("compiled usage build registry must be valid\n", stderr);
      std::abort();
    }
    return table;
  }());
  return *registry;
}

}  // namespace

std::string_view usage_event_name(UsageEvent event) {
  switch (event) {
    case UsageEvent::InstallationStarted: return "installation_started";
    case UsageEvent::InstallationSucceeded: return "installation_succeeded";
    case UsageEvent::InstallationFailed: return "installation_failed";
    case UsageEvent::BuildDownloaded: return "build_downloaded";
    case UsageEvent::BuildInstalled: return "build_installed";
    case UsageEvent::SlotSwitched: return "slot_switched";
    case UsageEvent::AndroidLaunched: return "android_launched";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

bool usage_event_carries_build(UsageEvent event) {
  return event != UsageEvent::SlotSwitched && event != UsageEvent::AndroidLaunched;
}

// For example, `BuildInstalled` with the label `other` gives
// {"schema":1,"event":"build_installed","build":"other"}. The `build` key is left out when the
// label is missing or the event does not carry one.
std::string usage_request_body(UsageEvent event, const std::optional<std::string>& build) {
  json::Ordered body = json::Ordered::object();
  body["schema"] = 1;
  body["event"] = std::string(usage_event_name(event));
  if (usage_event_carries_build(event) && build) body["build"] = *build;
  return json::compact(body);
}

// Closes the queue but does not join the thread, so destruction does not wait for the network. The
// notification is needed because the sender may be asleep on an empty queue.
UsageReporter::~UsageReporter() {
  {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->wake.notify_all();
}

void UsageReporter::offer(UsageEvent event, const std::optional<std::string>& build) {
  {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    // A full queue drops the newest message and keeps the older ones: with 32 waiting, the next is
    // lost. A message the sender has already taken no longer counts.
    if (channel_->closed || channel_->queue.size() >= kUsageQueueCapacity) return;
    channel_->queue.push_back(UsageMessage{event, 1, usage_event_carries_build(event) ? build : std::nullopt});
  }
  // Notifies after the lock is released, so the woken sender does not run straight into a held
  // mutex.
  channel_->wake.notify_one();
}

std::shared_ptr<UsageReporter> start_usage_reporter(const std::optional<std::string>& endpoint,
                                                    HttpsClientSeams seams) {
  // Null is the "reporting off" state; `queue_usage_event` accepts it, so callers need no check of
  // their own.
  if (!endpoint) return nullptr;
  auto channel = std::make_shared<UsageReporter::Channel>();
  // The sender outlives the reporter until its queue is drained; nobody waits for it.
  std::thread(send_usage_counts, channel, *endpoint, std::move(seams)).detach();
  return std::make_shared<UsageReporter>(channel);
}

void queue_usage_event(const std::shared_ptr<UsageReporter>& reporter, UsageEvent event,
                       const std::optional<std::string>& build) {
  if (reporter) reporter->offer(event, build);
}

// A missing id and an unknown id both give "other", so an unlisted release id is not itself sent.
std::string usage_build_label_for(const std::optional<std::string>& release_id) {
  if (!release_id) return "other";
  const auto& registry = build_registry();
  auto it = registry.find(*release_id);
  return it == registry.end() ? "other" : it->second;
}

OperationUsage usage_build_label(std::shared_ptr<UsageReporter> reporter,
                                 const std::optional<std::string>& release_id) {
  return OperationUsage(std::move(reporter), usage_build_label_for(release_id));
}

// `mutex_` is held while the event is queued, so the flag test and the queuing act as one step
// across threads. Locks are taken in the order `mutex_`, then the channel's mutex. Flags record
// that an event was offered: one dropped by a full queue is not offered again.
void OperationUsage::record_milestone(OperationMilestone milestone) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto queue = [&](UsageEvent event) { queue_usage_event(reporter_, event, build_label_); };
  switch (milestone) {
    case OperationMilestone::InstallationStarted:
      if (!started_) {
        started_ = true;
        queue(UsageEvent::InstallationStarted);
      }
      break;
    case OperationMilestone::InstallationSucceeded:
    case OperationMilestone::InstallationFailed:
      // The first outcome wins. A failure reported after a success is ignored, as is an outcome
      // without a start.
      if (started_ && !finished_) {
        finished_ = true;
        queue(milestone == OperationMilestone::InstallationSucceeded ? UsageEvent::InstallationSucceeded
                                                                     : UsageEvent::InstallationFailed);
      }
      break;
    case OperationMilestone::ArtifactFetched:
      // Queues nothing itself; it only unlocks `BuildDownloaded`, so an operation that fetched no
      // artifact does not report a download.
      downloaded_ = true;
      break;
    case OperationMilestone::BuildDownloaded:
      if (started_ && downloaded_ && !build_downloaded_sent_) {
        build_downloaded_sent_ = true;
        queue(UsageEvent::BuildDownloaded);
      }
      break;
    case OperationMilestone::BuildInstalled:
      if (started_ && !build_installed_sent_) {
        build_installed_sent_ = true;
        queue(UsageEvent::BuildInstalled);
      }
      break;
    case OperationMilestone::SlotSwitched:
      // Unlike the installation events, this one and `AndroidLaunched` do not need `started_`.
      if (!slot_switched_sent_) {
        slot_switched_sent_ = true;
        queue(UsageEvent::SlotSwitched);
      }
      break;
    case OperationMilestone::AndroidLaunched:
      if (!android_launched_sent_) {
        android_launched_sent_ = true;
        queue(UsageEvent::AndroidLaunched);
      }
      break;
  }
}

}  // namespace vd::runtime
