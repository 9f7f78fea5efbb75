// The close confirmation of the installer's real window under Xvfb: while an operation runs, the
// window manager's close request brings up the native warning dialog once; "Keep running" leaves
// window and operation alone, "Close and cancel" wakes the operation's wait and closes the window.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "installer_window.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::OperationCancelToken;
using window_test::click_button;
using window_test::message_dialogs;

constexpr const char* kDialogText =
    "Installation or recovery is still running. Closing now cancels the process and can leave the "
    "tablet's inactive system slot unfinished. You may need to reopen the installer and use "
    "Recovery.\n\nClose and cancel anyway?";

// Holds what a plan run holds (the operation flag, a cleared cancel token, the work-state lock)
// and waits on the cancel token as the run's downloads and retries do. Once woken it keeps the
// flag until released, as a run still unwinding would.
class FakeOperation {
 public:
  explicit FakeOperation(std::shared_ptr<AppState> state) : state_(std::move(state)) {
    // The exchange succeeds only if the flag was false. Otherwise started_ stays false, no thread
    // starts, and the destructor leaves the token and the flag as they were.
    bool idle = false;
    started_ = state_->operation_active->compare_exchange_strong(idle, true);
    if (!started_) return;
    // The token is cleared after the flag is claimed but before the thread exists; clearing it
    // inside the thread could wipe out a cancel that had already arrived.
    state_->cancel_token.reset();
    thread_ = std::thread([this] {
      // Declared first in the thread, this lock is given up last, after the operation flag has
      // been cleared.
      auto locked = state_->lock_work_state();
      const auto began = std::chrono::steady_clock::now();
      // The 30 s limit only ends a wait that nobody wakes. The test later requires less than 25 s,
      // which tells a real wake from a timeout.
      auto outcome = state_->cancel_token.wait_for(30s);
      {
        // Outcome and duration are stored under one lock, so a reader that sees the outcome also
        // gets its duration. The scope must end before the same mutex is locked again below,
        // because std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        woken_ = outcome;
        waited_ = std::chrono::steady_clock::now() - began;
      }
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      // The predicate is checked before sleeping, so a release() that came earlier is not lost.
      changed_.wait(lock, [this] { return released_; });
      state_->operation_active->store(false);
    });
  }
  // The order matters: cancelling spares the rest of the 30 s wait, release() lets the thread pass
  // its second wait, and only then can join() return. Joining first would hang.
  ~FakeOperation() {
    if (started_ && !woken()) state_->cancel_token.cancel();  // a test that failed early
    release();
    if (thread_.joinable()) thread_.join();
  }
  bool started() const { return started_; }
  // Empty while the wait is still running; a timeout fills it as well as a cancel, so callers that
  // need the cause must compare the value.
  std::optional<OperationCancelToken::WaitOutcome> woken() const {
    std::lock_guard lock(mutex_);
    return woken_;
  }
  std::chrono::steady_clock::duration waited() const {
    std::lock_guard lock(mutex_);
    return waited_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<AppState> state_;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<OperationCancelToken::WaitOutcome> woken_;
  std::chrono::steady_clock::duration waited_{};
  bool released_ = false;
  std::thread thread_;
};

// g_object_get hands out a newly allocated copy of a string property, so it is freed here once
// copied. An unset property reads as an empty string.
std::string dialog_text(GtkMessageDialog* dialog, const char* property) {
  gchar* text = nullptr;
  g_object_get(dialog, property, &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A missing response or a widget that is not a button gives an empty string, so the label
// comparison fails instead of crashing. The label belongs to the button and is copied, not freed.
std::string button_label(GtkMessageDialog* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (!GTK_IS_BUTTON(button)) return "";
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label ? label : "";
}

// Reads the log as one JSON object per line and keeps the file's order. rfind with position 0
// matches only at the start, so it works as a prefix test. Just the event name and its fields are
// kept, so a line's other keys do not affect the comparison.
std::vector<json::Sorted> close_events(const fs::path& log_path) {
  std::ifstream in(log_path);
  std::vector<json::Sorted> events;
  for (std::string line; std::getline(in, line);) {
    auto event = json::Sorted::parse(line);
    if (event["event"].get<std::string>().rfind("active_operation_", 0) == 0) {
      events.push_back({{"event", event["event"]}, {"fields", event["fields"]}});
    }
  }
  return events;
}

TEST(InstallerCloseWindow, AsksOnceDuringAnOperationAndItsAnswersDoWhatTheySay) {
  const fs::path shot =
      window_test::fresh_artifact(VD_ARTIFACT_DIR, "installer-window-close-dialog.png");

  window_test::InstallerWindow installer;
  shell::GtkBackend* gtk = installer.gtk;
  shell::App& app = installer.app;

  // These live outside the lambda because it runs inside the main loop, while the checks on them
  // follow after the loop has ended.
  std::unique_ptr<FakeOperation> operation;
  bool steps_done = false;
  bool timed_out = false;
  std::optional<Status> shot_status;
  bool cancelled_before_close = false;

  // A failed ASSERT here returns from the lambda only, not from the test, so steps_done is set at
  // the very end and asserted outside.
  auto steps = [&] {
    GtkWindow* window = gtk->window_widget("main");
    ASSERT_TRUE(window_test::page_becomes(
        gtk->web_view("main"), "!document.querySelector('section[data-stage=\"connect\"]').hidden",
        20s))
        << "the page never showed the connect stage";
    auto state = app.state<AppState>();
    ASSERT_TRUE(state);
    operation = std::make_unique<FakeOperation>(state);
    ASSERT_TRUE(operation->started());

    // First close request: refused, and the warning dialog comes up.
    window_test::send_close_request(window);
    ASSERT_TRUE(window_test::turn_until([] { return message_dialogs().size() == 1; }, 5s))
        << "no close confirmation appeared";
    GtkMessageDialog* dialog = message_dialogs()[0];
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)),
              std::string("Cancel the active operation?"));
    EXPECT_EQ(dialog_text(dialog, "text"), kDialogText);
    // Checks the constant itself, since the comparison above would still pass if dialog and
    // constant were changed alike.
    EXPECT_EQ(std::string(kDialogText).size(), 215u);
    EXPECT_EQ(dialog_text(dialog, "secondary-text"), "");
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "message-type", &kind, nullptr);
    EXPECT_EQ(kind, GTK_MESSAGE_WARNING);
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Close and cancel");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_REJECT), "Keep running");

    // A second request while it shows opens no second dialog and closes nothing.
    window_test::send_close_request(window);
    // There is no event to wait for when nothing should happen, so a fixed pause gives a second
    // dialog time to show up.
    window_test::turn_for(500ms);
    EXPECT_EQ(message_dialogs().size(), 1u);
    EXPECT_TRUE(gtk->has_window("main"));

    // Taken while both windows are up. The status is judged at the end of the test, so a failed
    // picture does not cut short the steps on the dialog.
    shot_status = window_test::screenshot({window, GTK_WINDOW(dialog)}, shot);

    // "Keep running": the dialog goes, the window stays, the operation goes on.
    ASSERT_TRUE(click_button(dialog, GTK_RESPONSE_REJECT));
    ASSERT_TRUE(window_test::turn_until([] { return message_dialogs().empty(); }, 5s))
        << "the dialog stayed after Keep running";
    window_test::turn_for(300ms);
    EXPECT_TRUE(gtk->has_window("main"));
    EXPECT_FALSE(state->cancel_token.is_cancelled());
    EXPECT_FALSE(operation->woken());
    EXPECT_TRUE(state->operation_active->load());

    // Asked again, "Close and cancel": the operation's wait wakes and the window closes.
    window_test::send_close_request(window);
    ASSERT_TRUE(window_test::turn_until([] { return message_dialogs().size() == 1; }, 5s))
        << "no close confirmation appeared the second time";
    // The dialog is looked up again because the earlier pointer belongs to the one that has gone.
    ASSERT_TRUE(click_button(message_dialogs()[0], GTK_RESPONSE_ACCEPT));
    ASSERT_TRUE(window_test::turn_until([&] { return !gtk->has_window("main"); }, 5s))
        << "the window stayed open after Close and cancel";
    // Read as soon as the window is gone, while the fake operation still holds its flag.
    cancelled_before_close = state->cancel_token.is_cancelled();
    steps_done = true;
  };

  app.set_setup([&](shell::App& self) -> Status {
    VD_CHECK(setup_installer_app(self, installer.sources));
    window_test::after(100, [&] {
      steps();
      if (gtk->has_window("main")) gtk_main_quit();  // a failed step: leave without closing
    });
    return {};
  });
  auto outcome = window_test::run_with_watchdog(app, timed_out);
  ASSERT_EQ(outcome.failure, shell::Backend::Failure::None)
      << (outcome.error ? outcome.error->joined() : "");
  EXPECT_FALSE(timed_out);
  ASSERT_TRUE(steps_done);
  EXPECT_TRUE(cancelled_before_close);

  ASSERT_TRUE(operation);
  // The outcome is recorded by the operation's own thread, which may lag behind the window's
  // closing, so it is polled.
  ASSERT_TRUE(window_test::turn_until([&] { return operation->woken().has_value(); }, 5s));
  EXPECT_EQ(operation->woken(), OperationCancelToken::WaitOutcome::Cancelled);
  EXPECT_LT(operation->waited(), 25s) << "the wait ran out instead of waking";
  auto state = app.state<AppState>();
  ASSERT_TRUE(state);
  // The token stays cancelled after the wait has ended, and its error carries the reason for the
  // cancel.
  auto checked = state->cancel_token.check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(),
            "installation cancelled because the installer window was closed");
  // Releases and joins the operation's thread before the log is read.
  operation.reset();

  auto events = close_events(state->logger.current_log_path());
  // Three close requests give two prompts: the one sent while the dialog was showing leaves no
  // event. The first prompt is declined; the second is accepted, confirmed and followed by the
  // window's destruction, in that order.
  EXPECT_EQ(json::Sorted(events), json::Sorted::parse(R"([
    {"event": "active_operation_close_prompted", "fields": {}},
    {"event": "active_operation_close_declined", "fields": {"operation_still_running": true}},
    {"event": "active_operation_close_prompted", "fields": {}},
    {"event": "active_operation_close_accepted", "fields": {"cancellation_signalled": true}},
    {"event": "active_operation_close_confirmed", "fields": {"cancellation_signalled": true}},
    {"event": "active_operation_window_destroyed", "fields": {"cancellation_signalled": true}}
  ])"));

  ASSERT_TRUE(shot_status);
  EXPECT_TRUE(*shot_status) << shot_status->error().joined();
  EXPECT_GT(fs::file_size(shot), 1000u);
}

}  // namespace
}  // namespace vd::app
