// The desktop shell on the headless backend: dispatch, access list, events, progress, close
// confirmation, start-up.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "app_config.hpp"
#include "catalog/build_config.hpp"
#include "commands.hpp"
#include "progress_sink.hpp"
#include "running_app.hpp"
#include "shell/headless_backend.hpp"
#include "test_support.hpp"

namespace vd::app {
namespace {

using shell::HeadlessBackend;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Tests pass this as the password argument and then search the log for it, so it must be a string
// that no log line would hold for any other reason.
constexpr std::string_view kSecret = "tablet-pass-Zq81";
TEST(Dispatcher, AnswersEventLoopCommandsByName) {
  RunningApp app;
  auto identity = app.call("installer_build_identity");
  // A refused call carries a plain sentence instead of JSON, and parsing that would throw, so the
  // test stops here and shows the text.
  ASSERT_TRUE(identity.ok) << identity.text;
  std::string text = parse_json(identity.text);
  EXPECT_THAT(text, ::testing::MatchesRegex("Installer 0\\.1\\.0 \xC2\xB7 [0-9a-f]{40}"));
  EXPECT_EQ(text, "Installer 0.1.0 \u00b7 " + std::string(build_id()));

  auto power = app.call("host_power_environment");
  EXPECT_TRUE(power.ok);
  // A command with nothing to report still answers valid JSON, so an empty result arrives as the
  // text "null" with `ok` set.
  EXPECT_EQ(power.text, "null");
  auto progress = app.call("current_progress");
  EXPECT_TRUE(progress.ok);
  // No step has been reported in this fresh program, so the poll finds an empty slot and answers
  // null rather than an error.
  EXPECT_EQ(progress.text, "null");
}

TEST(Dispatcher, ProductionBuildIdentityComesFromTheCompiledConfiguration) {
  auto build = compiled_build_settings();
  ASSERT_TRUE(build);
  EXPECT_EQ(build->distribution_mode, "production");
  auto text = build_identity_text(*build);
  // "Installer 0.1.0 · " is 18 characters (the middle dot is two bytes), the identifier 40.
  EXPECT_EQ(text.size(), 59u);
  // A build in mode "test" gets " · TEST" at the end of the same text; the production text must
  // not carry the mark.
  EXPECT_THAT(text, Not(HasSubstr("TEST")));
}

// A destination is matched as written: "GitHub" differs from "github" only in case and is refused,
// and an empty name falls back to no default. A refusal leaves both the opener and the log as they
// were.
TEST(Dispatcher, OpensProjectLinksByExactDestination) {
  RunningApp app;
  auto& opener = app.backend().recording_opener();
  struct Case {
    std::string destination;
    std::optional<std::string> opened;
  } cases[] = {{"github", "https://github.com/example/verdane"},
               {"website", "https://example.org/verdane"},
               {"GitHub", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    // The opener and the log keep growing over the loop, so each case is measured against its own
    // start. After the two good cases `opened()` holds 2 entries, and both refused cases must
    // leave it at 2.
    auto before = opener.opened().size();
    auto lines_before = log_lines(*app.state()).size();
    auto answer = app.call("open_project_link", {{"destination", c.destination}});
    if (c.opened) {
      EXPECT_TRUE(answer.ok) << c.destination;
      // This one is an ASSERT because `back()` on an empty vector is undefined.
      ASSERT_EQ(opener.opened().size(), before + 1);
      EXPECT_EQ(opener.opened().back(), *c.opened);
      auto last = log_lines(*app.state()).back();
      EXPECT_EQ(last["event"], "project_link_opened");
      EXPECT_EQ(last["fields"]["destination"], c.destination);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, "Could not open that project page.");
      EXPECT_EQ(opener.opened().size(), before);
      EXPECT_EQ(log_lines(*app.state()).size(), lines_before);  // nothing logged
    }
  }
  // The answer set here stays in force for later calls, so it is replaced only after the loop. The
  // page gets a general sentence, while the opener's own error text goes into the log event.
  opener.answer = [](const std::string&) { return Status(Error("no browser is installed")); };
  auto failed = app.call("open_project_link", {{"destination", "website"}});
  EXPECT_EQ(failed.text, "Could not open the project page in your browser. Please try again.");
  auto last = log_lines(*app.state()).back();
  EXPECT_EQ(last["event"], "project_link_open_failed");
  EXPECT_EQ(last["fields"]["error"], "no browser is installed");
  EXPECT_EQ(last["fields"]["destination"], "website");
}

TEST(Dispatcher, TestDistributionMarksTheBuildIdentity) {
  // The replacement build function runs during start-up in place of `production_settings`, so the
  // mode has to be given to the constructor; it cannot be changed once the program runs.
  RunningApp app({}, [] { return Result<BuildSettings>(BuildSettings{"test"}); });
  auto identity = app.call("installer_build_identity");
  std::string text = parse_json(identity.text);
  EXPECT_THAT(text, ::testing::EndsWith(" \u00b7 TEST"));
  auto lines = log_lines(*app.state());
  // Guards the index below: entry 0 is the logger's session_started, and gui_started comes
  // straight after it.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "gui_started");
  EXPECT_EQ(lines[1]["fields"]["distribution_mode"], "test");
  EXPECT_EQ(lines[1]["fields"]["build_id"], std::string(build_id()));
}

TEST(Dispatcher, UnregisteredCommandGetsTheUnknownCommandText) {
  // Allowed by the access list, but its work left out of the program's table.
  RunningApp app;
  // The table is shared with the command handler without a lock, so the entry has to go before the
  // first call is sent.
  app.unregister("preflight");
  auto answer = app.call("preflight");
  EXPECT_FALSE(answer.ok);
  // This text comes from the dispatcher. A name the access list does not grant is answered with
  // "not allowed by ACL" instead, so the wording shows which of the two stages refused.
  EXPECT_EQ(answer.text, "Unknown command preflight");
  // Every page command the access list allows has its work in the shipped table.
  const auto table = installer_commands();
  // The check uses a newly built table, because the one inside `app` has just lost an entry.
  for (auto name : kCommandNames) EXPECT_TRUE(table.contains(name)) << name;
}

TEST(AccessList, RefusedCallsNeverReachTheDispatcher) {
  RunningApp app;
  struct Case {
    std::string command;
    std::string window;
    bool local;
  } cases[] = {
      {"Current_progress", "main", true},     // differs only in case
      {"current_progres", "main", true},      // misspelt
      {"plugin:event|emit", "main", true},    // emitting from the page is not granted
      {"plugin:window|close", "main", true},  // no window calls
      {"plugin:dialog|open", "main", true},   // no dialog calls
      {"current_progress", "other", true},    // only window "main"
      {"current_progress", "main", false},    // only the embedded page
  };
  for (const auto& c : cases) {
    // The message is built by hand and sent with `page_message`, since `call` has no way to name
    // another window or to mark the sender as a page that is not the embedded one.
    json::Ordered message = {{"id", 1}, {"command", c.command}, {"args", json::Ordered::object()}};
    auto answer = app.backend().page_message(c.window, json::compact(message), c.local).get();
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.text, "Command " + c.command + " not allowed by ACL");
  }
  // The handler counts a call before it looks the name up. Zero therefore shows that these calls
  // were stopped ahead of the handler, not that the table lacked their names. Each answer was
  // awaited in the loop, so the count is final.
  EXPECT_EQ(app.dispatched(), 0);
}

TEST(AccessList, GrantsTheCommandsAndEventListeningOnlyToMain) {
  auto manifest = shell::command_permission_manifest(kCommandNames);
  // The manifest holds an allow and a deny entry for each command, side by side, so 23 commands
  // give 46. The access list holds one entry for each command plus listen and unlisten, which
  // makes 25. Both numbers change when a command is added.
  ASSERT_EQ(manifest.size(), 46u);
  EXPECT_EQ(manifest[0].identifier, "allow-build-boot-plan");
  EXPECT_EQ(manifest[1].identifier, "deny-build-boot-plan");
  auto list = installer_access_list();
  ASSERT_EQ(list.entries().size(), 25u);
  for (auto name : kCommandNames) {
    // `check` gives a value that tests true when the call is refused, so EXPECT_FALSE means
    // granted here and EXPECT_TRUE on the next line means refused.
    EXPECT_FALSE(list.check(name, "main", true)) << name;
    EXPECT_TRUE(list.check(name, "other", true)) << name;
  }
  EXPECT_FALSE(list.check("plugin:event|listen", "main", true));
  EXPECT_FALSE(list.check("plugin:event|unlisten", "main", true));
}

TEST(Dispatcher, ArgumentsAreBoundByName) {
  RunningApp app;
  // An absent argument and one of the wrong type are told apart: the first answer names the
  // missing key, the second names the argument that could not be read.
  auto missing = app.call("report_progress_listener_failure");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "command report_progress_listener_failure missing required key message");
  auto wrong = app.call("report_progress_listener_failure", {{"message", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_THAT(wrong.text, HasSubstr("invalid args `message`"));

  // An empty string counts as a present argument. The command runs and logs it as "", where
  // leaving the key out would have been refused.
  auto empty = app.call("report_progress_listener_failure", {{"message", ""}});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, "null");
  auto lines = log_lines(*app.state());
  EXPECT_EQ(lines.back()["event"], "progress_listener_registration_failed");
  EXPECT_EQ(lines.back()["fields"]["error"], "");
}

TEST(Dispatcher, OpenActiveLogFailureGivesItsSentence) {
  RunningApp app;
  auto& opener = app.backend().recording_opener();
  auto ok = app.call("open_active_log");
  EXPECT_TRUE(ok.ok);
  ASSERT_EQ(opener.opened().size(), 1u);
  // The path is asked from the logger at the time of the check, since the active log can move to
  // another folder while the program runs.
  EXPECT_EQ(opener.opened()[0], app.state()->logger.current_log_path().string());
  EXPECT_EQ(event_names(*app.state()).back(), "diagnostic_log_opened");

  // As with project links, the page is told a fixed sentence and the opener's error text appears
  // in the log event.
  opener.answer = [](const std::string&) { return Status(Error("no program opens jsonl files")); };
  auto failed = app.call("open_active_log");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "Could not open the active log. Please try again.");
  auto lines = log_lines(*app.state());
  EXPECT_EQ(lines.back()["event"], "diagnostic_log_open_failed");
  EXPECT_EQ(lines.back()["fields"]["error"], "no program opens jsonl files");
}

// Two tasks compete for the work-state lock: the first keeps it until the test lets go, the second
// has to wait, and an event-loop command sent meanwhile must still be answered.
TEST(Dispatcher, TaskCommandsRunOffTheUiThreadWhileEventLoopCommandsStillAnswer) {
  // The promise, the counter and the flag are used by reference inside the command. They are
  // declared before `app` so that they outlive it, because its destructor joins the thread that
  // runs the program.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  std::atomic<bool> off_ui{true};
  CommandTable extra;
  // Extra entries are assigned over the shipped table, so this replaces the real "run_plan". The
  // name has to be one the access list grants, or the call would be refused before it got here.
  extra["run_plan"] = {RunsOn::Task, true,
                               [&](shell::App& app, const std::shared_ptr<AppState>& state,
                                   const json::Ordered& args) -> CommandResult {
                                 // The flag starts true and is only ever cleared, so one task on
                                 // the UI thread is enough to fail the check at the end.
                                 if (app.backend().on_ui_thread()) off_ui = false;
                                 auto locked = state->lock_work_state();
                                 // Counted after the lock is taken, so `entered` tells how many
                                 // tasks have held the work state, not how many have started.
                                 ++entered;
                                 // Call 0 waits here with the lock still in its hands; call 1
                                 // passes straight through once it gets the lock.
                                 if (args.at("n").get<int>() == 0) released.wait();
                                 return json::Ordered(args.at("n"));
                               }};
  RunningApp app(extra);
  auto holder = app.backend().invoke("run_plan", {{"n", 0}});
  while (entered.load() == 0) std::this_thread::sleep_for(1ms);
  // Sent only after `entered` has become 1, so it is certain which of the two tasks holds the
  // lock.
  auto waiter = app.backend().invoke("run_plan", {{"n", 1}});
  // The lock is held: the second task waits, an event-loop command answers at once.
  auto progress = app.backend().invoke("current_progress");
  // The ten seconds are an upper bound for a slow machine. A command that needed the lock would
  // not be ready at all, since the lock is released further down.
  ASSERT_EQ(progress.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(progress.get().text, "null");
  // Together with `entered` still being 1, the timeout shows that the second task is waiting for
  // the lock and has not slipped past it.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(entered.load(), 1);
  // Lets task 0 return, which gives up the lock as its guard goes out of scope; task 1 can then
  // enter and answer.
  release.set_value();
  EXPECT_EQ(holder.get().text, "0");
  EXPECT_EQ(waiter.get().text, "1");
  EXPECT_TRUE(off_ui.load());
}

TEST(WorkStateLock, ServesWaitersInTheOrderTheyAsked) {
  FifoMutex mutex;
  std::vector<int> order;
  // The test's own hold is part of what `queued` counts. After waiter n has asked, the count is
  // therefore n + 1: 2 after the first waiter and 5 after the fourth.
  mutex.lock();
  std::vector<std::thread> waiters;
  for (int n = 1; n <= 4; ++n) {
    // `n` is captured by value because the loop changes it while earlier threads are still
    // waiting; by reference they would push the wrong number.
    waiters.emplace_back([&, n] {
      std::lock_guard lock(mutex);
      // `order` needs no lock of its own, since each push happens while `mutex` is held and the
      // vector is read after the joins.
      order.push_back(n);
    });
    // The next one asks only after this one has taken its place in the queue.
    while (mutex.queued() != static_cast<std::uint64_t>(n + 1)) std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(Dispatcher, DispatcherLogsNoArgumentsSoThePasswordNeverReachesTheLog) {
  RunningApp app;
  // Every shipped command is called with the same arguments and the answers are ignored, since
  // many of the commands will refuse them. The "message" entry is there for
  // `report_progress_listener_failure`, which writes it to the log.
  for (auto name : installer_commands()) {
    app.call(name.first, {{"password", kSecret}, {"message", "listener failed"}});
  }
  // The loop gave `connect` a password but no host, so it is called once more with both.
  app.call("connect", {{"host", "10.11.99.1"}, {"password", kSecret}});
  auto text = vd::testing::read_file(app.state()->logger.current_log_path());
  // Shows that a command argument can reach the log when its own work writes it. Without this
  // check, an empty log would also pass the next one.
  EXPECT_THAT(text, HasSubstr("listener failed"));
  EXPECT_THAT(text, Not(HasSubstr(std::string(kSecret))));
}

// Events emitted before the page has called "ready" are held back, then handed over in the order
// they were emitted, and later ones go straight through. Emitting succeeds in either case, so the
// sender cannot tell the difference.
TEST(Events, WaitForThePageToBeReadyAndArriveInOrder) {
  RunningApp app;
  ASSERT_TRUE(app.app().emit("installer://step", {{"n", 1}}));
  ASSERT_TRUE(app.app().emit("installer://step", {{"n", 2}}));
  // Lets the backend finish what is already posted. The empty list on the next line then means
  // that the events are being held, not that they have yet to be processed.
  app.backend().drain();
  EXPECT_TRUE(app.backend().evaluated("main").empty());

  // This call releases events 1 and 2. Event 3 is emitted afterwards, so it must come behind them
  // in the list.
  auto ready = app.call("ready");
  EXPECT_TRUE(ready.ok);
  ASSERT_TRUE(app.app().emit("installer://step", {{"n", 3}}));
  app.backend().drain();
  EXPECT_THAT(app.backend().evaluated("main"),
              ::testing::ElementsAre("window.__verdaneEmit(\"installer://step\",{\"n\":1})",
                                     "window.__verdaneEmit(\"installer://step\",{\"n\":2})",
                                     "window.__verdaneEmit(\"installer://step\",{\"n\":3})"));

  // A reload runs a new document: it waits again until that one is ready.
  app.backend().page_loading("main");
  // Emitting still succeeds although the page is loading again. The count stays at 3 until the new
  // "ready" releases this fourth event.
  ASSERT_TRUE(app.app().emit("installer://step", {{"n", 4}}));
  app.backend().drain();
  EXPECT_EQ(app.backend().evaluated("main").size(), 3u);
  app.call("ready");
  EXPECT_EQ(app.backend().evaluated("main").size(), 4u);
}

// Builds a report with a fixed total, title and overall fraction. The state and the transfer rate
// keep their defaults, which show up in the pushed JSON as "running" and null, and
// `completed_steps` equals the index.
runtime::ProgressStep step(std::uint64_t index, std::string detail,
                           std::optional<double> fraction) {
  runtime::ProgressStep s;
  s.index = index;
  s.total = 3;
  s.title = "Download the release";
  s.detail = std::move(detail);
  s.fraction = fraction;
  s.overall_fraction = 0.25;
  s.completed_steps = index;
  return s;
}

// Each report is numbered, stored for the poll and pushed to the page. Three reports are sent with
// the second push failing, so the page sees sequence 1 and 3, and the gap tells it that a report
// was lost.
TEST(ProgressSink, NumbersStoresAndPushesEveryReport) {
  RunningApp app;
  app.call("ready");
  auto state = app.state();
  const std::string run_id = "0b6d7b3e-7c1a-4e55-9a51-2d2f5b8e9c10";
  int pushes = 0;
  ProgressEventSink sink(
      [&](std::string_view event, const json::Ordered& payload) -> Status {
        // Counts attempts, not successes, so exactly the second report fails. It returns before
        // reaching `emit`, so nothing of it gets to the page.
        if (++pushes == 2) return Error("the page went away");
        return app.app().emit(event, payload);
      },
      run_id, state->latest_progress, state->logger, nullptr);

  sink.emit_progress_step(step(0, "12 of 40 MB", 0.3));
  sink.emit_progress_step(step(0, "dropped push", 0.4));
  // JSON has no form for NaN, so a fraction that is not a number must reach the page as null.
  auto third = step(1, "checking", std::nan(""));
  third.state = runtime::StepState::Done;
  third.bytes_per_second = 1500000;
  sink.emit_progress_step(third);
  // The pushes run on the UI thread, so they have to be finished before the scripts are read.
  app.backend().drain();

  auto pushed = app.backend().evaluated("main");
  ASSERT_EQ(pushed.size(), 2u);
  // Cuts the JSON out of a script such as f("e",{}), which has 9 characters with the first comma
  // at 5. The result starts at 6 and is 9 - 5 - 2 = 2 characters long, so the closing parenthesis
  // is dropped. This works because the event name holds no comma.
  auto payload = [](const std::string& script) {
    auto start = script.find(',');
    return parse_json(script.substr(start + 1, script.size() - start - 2));
  };
  auto first = payload(pushed[0]);
  // Compares the whole text, so the order of the keys and the nulls for absent values are checked
  // too, not just the values.
  EXPECT_EQ(first.dump(),
            "{\"runId\":\"" + run_id +
                "\",\"sequence\":1,\"index\":0,\"total\":3,\"title\":\"Download the release\","
                "\"state\":\"running\",\"detail\":\"12 of 40 MB\",\"fraction\":0.3,"
                "\"overallFraction\":0.25,\"completedSteps\":0,\"bytesPerSecond\":null}");
  auto last = payload(pushed[1]);
  EXPECT_EQ(last["sequence"], 3);  // the failed push still used its number
  EXPECT_EQ(last["state"], "done");
  EXPECT_TRUE(last["fraction"].is_null());
  EXPECT_EQ(last["bytesPerSecond"], 1500000);

  auto polled = app.call("current_progress");
  // The poll returns the same payload as the last push, sequence number included, so a page that
  // missed an event can compare the numbers.
  EXPECT_EQ(parse_json(polled.text), last);
  auto lines = log_lines(*state);
  // The failure of the second push is still the last log entry, so the successful third report
  // added none.
  EXPECT_EQ(lines.back()["event"], "progress_event_emit_failed");
  EXPECT_EQ(lines.back()["fields"]["error"], "the page went away");
}

TEST(ProgressSink, BrokenSlotStillPushesButThePollFails) {
  RunningApp app;
  app.call("ready");
  auto state = app.state();
  // From here on the slot cannot take or give a report. Storing and pushing are independent steps
  // in the sink, so the page must still get its event while only the poll reports an error.
  state->latest_progress->break_for_tests();
  ProgressEventSink sink(
      [&](std::string_view e, const json::Ordered& p) { return app.app().emit(e, p); }, "run",
      state->latest_progress, state->logger, nullptr);
  sink.emit_progress_step(step(0, "x", 0.1));
  app.backend().drain();
  EXPECT_EQ(app.backend().evaluated("main").size(), 1u);
  auto polled = app.call("current_progress");
  EXPECT_FALSE(polled.ok);
  EXPECT_EQ(polled.text, "the progress snapshot is unavailable");
}

TEST(CloseConfirmation, ClosesAtOnceWithoutAnOperation) {
  RunningApp app;
  // The answer tells whether the click itself closed the window. It is true here because no
  // operation is active and nothing has to be asked.
  EXPECT_TRUE(app.backend().click_close("main").get());
  // Returns only when the program's loop has ended, so the test would hang here if the window had
  // stayed open.
  app.join();
  EXPECT_TRUE(app.backend().scripted_dialogs().shown().empty());
}

TEST(CloseConfirmation, AsksOnceAndKeepsRunningWhenDeclined) {
  RunningApp app;
  auto state = app.state();
  // The flag stays set until the end of the test. The destructor of RunningApp clears it before
  // closing the window, as that close would otherwise be put to the dialog again.
  state->operation_active->store(true);
  auto& dialogs = app.backend().scripted_dialogs();
  dialogs.message_answer = [](const shell::MessageDialog&) { return std::optional<bool>(false); };
  // False means that the click did not close the window, because the question has to be answered
  // first. It is false even when the answer is to be yes, as in the accepting test.
  EXPECT_FALSE(app.backend().click_close("main").get());
  // The dialog's answer is handled after the click has been answered, so the log may only be read
  // once that work is done.
  app.backend().drain();
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].title, "Cancel the active operation?");
  // The length stands in for the full wording and is counted in bytes, so any edit of the message
  // needs a new number here.
  EXPECT_EQ(dialogs.shown()[0].message.size(), 215u);
  EXPECT_FALSE(state->cancel_token.is_cancelled());
  auto names = event_names(*state);
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"active_operation_close_prompted", "active_operation_close_declined"}));
  EXPECT_EQ(log_lines(*state).back()["fields"]["operation_still_running"], true);
}

TEST(CloseConfirmation, AcceptingCancelsAndCloses) {
  RunningApp app;
  auto state = app.state();
  state->operation_active->store(true);
  app.backend().scripted_dialogs().message_answer = [](const shell::MessageDialog&) {
    return std::optional<bool>(true);
  };
  EXPECT_FALSE(app.backend().click_close("main").get());
  // The last event is written while the window goes away, so the log is complete only after the
  // loop has ended.
  app.join();
  EXPECT_TRUE(state->cancel_token.is_cancelled());
  auto names = event_names(*state);
  // Stepping back three stays inside the vector because the start-up events and the prompt come
  // before these entries. The order matters here: accepted, then confirmed, then the window
  // destroyed.
  std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_THAT(tail, ::testing::ElementsAre("active_operation_close_accepted",
                                           "active_operation_close_confirmed",
                                           "active_operation_window_destroyed"));
}

// Runs the program on the test's own thread instead of through RunningApp, because each of these
// starts fails and `run` returns at once with the outcome.
TEST(Startup, FailuresEndTheProgramWithTheirTexts) {
  {
    vd::testing::TempDir dir;
    // A plain file takes the name of the program's data folder, so the log folder below it cannot
    // be created and setup fails at its first step.
    vd::testing::write_file(dir / "org.example.verdane.installer", "a file, not a folder");
    shell::App app(installer_app_config(), std::make_unique<HeadlessBackend>(dir.path()));
    SetupSources sources{[] { return Result<BuildSettings>(BuildSettings{"production"}); },
                         {},
                         vd::testing::test_boot_profiles_json()};
    // The setup function keeps a reference to `sources` and is called from inside `run`, so
    // `sources` must still exist then.
    app.set_setup([&](shell::App& a) { return setup_installer_app(a, sources); });
    auto outcome = app.run();
    EXPECT_EQ(outcome.failure, shell::Backend::Failure::Setup);
    EXPECT_THAT(outcome.error->message(), HasSubstr("cannot create diagnostic directory"));
  }
  {
    vd::testing::TempDir dir;
    shell::App app(installer_app_config(), std::make_unique<HeadlessBackend>(dir.path()));
    // The build settings fail after the log has been opened. That is why this case leaves a log
    // file behind, while the case above could not create one.
    SetupSources sources{[] {
                           return Result<BuildSettings>(
                               Error("compiled installer build configuration failed validation"));
                         },
                         {},
                         vd::testing::test_boot_profiles_json()};
    app.set_setup([&](shell::App& a) { return setup_installer_app(a, sources); });
    auto outcome = app.run();
    EXPECT_EQ(outcome.failure, shell::Backend::Failure::Setup);
    EXPECT_EQ(outcome.error->message(), "compiled installer build configuration failed validation");
    // A failed setup must not leave a half-built state to be found, so asking for it gives null.
    EXPECT_EQ(app.state<AppState>(), nullptr);
    // The log holds the start and nothing after it.
    auto logs = dir.path() / "org.example.verdane.installer" / "logs";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      ++files;
      auto lines = vd::testing::read_lines(entry.path());
      // One line only: setup stopped before gui_started could be written.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(parse_json(lines[0])["event"], "session_started");
    }
    EXPECT_EQ(files, 1);
  }
  {
    vd::testing::TempDir dir;
    // The extra `true` makes the backend itself fail to start, which is reported as Start and not
    // as Setup. No setup function is needed, as the run does not depend on one here.
    shell::App app(installer_app_config(), std::make_unique<HeadlessBackend>(dir.path(), true));
    EXPECT_EQ(app.run().failure, shell::Backend::Failure::Start);
  }
}

// The paths are worked out at start-up, but the state and downloads folders are left to whoever
// first needs them. Tests that put a file into the state folder therefore have to create it
// themselves.
TEST(Startup, StateFolderIsNotCreatedAtStart) {
  RunningApp app;
  auto state = app.state();
  EXPECT_EQ(state->state_dir.filename(), "state");
  EXPECT_EQ(state->host_trust_path, state->state_dir / "tablet-host-trust.json");
  EXPECT_FALSE(std::filesystem::exists(state->state_dir));
  EXPECT_FALSE(std::filesystem::exists(state->default_downloads_dir));
  EXPECT_EQ(state->logger.current_log_path().parent_path().filename(), "logs");
}

// Gives a file's digest in the form a content security policy uses for a script: the Base64 text
// of its SHA-256 with a prefix, inside single quotes.
std::string digest_of(const std::filesystem::path& file) {
  auto bytes = vd::testing::read_file(file);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32 digest bytes become 11 groups of 4 characters, 44 in all, and EVP_EncodeBlock adds a
  // terminating zero. The 45 bytes fit, and the zero lets the buffer be read as a C string below.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(PageAssets, PolicyListsTheScriptDigestsInLoadOrder) {
  const std::filesystem::path ui = VD_UI_DIR;
  auto assets = page_assets();
  // The digests are computed here from the files in the source folder, so the check fails if the
  // served policy was made from other bytes. The whole policy is compared as one string, which
  // fixes the order of the scripts as well.
  EXPECT_EQ(assets.content_security_policy(),
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; "
            "form-action 'none'; script-src 'self' " +
                digest_of(ui / "logic.js") + " " + digest_of(ui / "recovery-review.js") + " " +
                digest_of(ui / "app.js") +
                "; style-src 'self'; img-src 'self' data:; connect-src 'none'; font-src 'self'");
}

TEST(PageAssets, ServesTheSixFilesByteForByte) {
  const std::filesystem::path ui = VD_UI_DIR;
  auto assets = page_assets();
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"index.html", "text/html"},     {"app.js", "text/javascript"},
               {"logic.js", "text/javascript"}, {"recovery-review.js", "text/javascript"},
               {"styles.css", "text/css"},      {"app-icon", "image/png"}};
  // The content type belongs to the entry and cannot be derived from the name alone: "app-icon"
  // has no extension and is still served as image/png.
  for (const auto& c : cases) {
    auto served = assets.load(c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->bytes, vd::testing::read_file(ui / c.path)) << c.path;
  }
  EXPECT_FALSE(assets.load("missing.js"));
  // Names are looked up as written. A leading slash is not stripped, so the caller has to remove
  // it.
  EXPECT_FALSE(assets.load("/index.html"));
  EXPECT_EQ(assets.assets.size(), 6u);
}

TEST(Responder, AnswersOnceAndFailsACallDroppedWithoutAnswer) {
  std::vector<std::pair<bool, std::string>> got;
  {
    // The handler appends each answer to `got`, so a second answer would show up as a second
    // entry.
    shell::Responder responder("refresh_facts",
                               [&](bool ok, std::string text) { got.emplace_back(ok, text); });
    // Both copies die at the end of this block, yet only one failure may arrive. The copies share
    // one answer, and the failure is sent when the last of them goes without having given it.
    auto copy = responder;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, "command refresh_facts ended without an answer");
  got.clear();
  {
    shell::Responder responder("x", [&](bool ok, std::string text) { got.emplace_back(ok, text); });
    // The first answer wins. The later `reject` is ignored, and so is the end of the responder,
    // which leaves one entry with `ok` true.
    responder.resolve(json::Ordered(1));
    responder.reject("late");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first);
}

TEST(LoadReleases, UnreachableSourceGivesItsSentenceAndStoresNothing) {
  RunningApp app;
  auto state = app.state();
  // The running program redirects just this host to a refusing loopback port. If the configured
  // address named another host, the call below would go out to the network, so the test must stop
  // here.
  ASSERT_THAT(core::compiled_build_config().release_index_url,
              HasSubstr("https://" + std::string(kCatalogHost) + "/"));
  {
    // The inner block gives the lock back before the command is called; a command that needs the
    // work state would otherwise wait for the test.
    auto locked = state->lock_work_state();
    locked.state.downloads_dir = "/kept/downloads";
    locked.state.prepared_plan = core::prepare_plan({}, {}, std::nullopt, {});
  }

  auto answer = app.call("load_releases");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(
      answer.text,
      "Could not check for available packages. Check your internet connection and try again.");
  {
    auto locked = state->lock_work_state();
    // A failed check leaves the list unset and does not disturb the folder or the plan that were
    // there before.
    EXPECT_FALSE(locked.state.releases.has_value());
    EXPECT_EQ(locked.state.downloads_dir, std::filesystem::path("/kept/downloads"));
    EXPECT_TRUE(locked.state.prepared_plan.has_value());  // only a stored new list discards it
  }
  auto lines = log_lines(*state);
  EXPECT_EQ(lines.back()["event"], "release_index_failed");
  // Nothing about the catalog is remembered when it could not be reached.
  EXPECT_FALSE(std::filesystem::exists(state->state_dir / "catalog-trust.json"));
}

TEST(LoadReleases, StoringANewListDiscardsThePreparedPlan) {
  // Works on a bare WorkState, since storing a list needs neither a program nor its lock.
  WorkState work;
  work.facts.emplace();
  work.prepared_plan = core::prepare_plan({}, {}, "r-1", {});
  core::ReleaseIndex index;
  index.schema = 5;
  index.releases.resize(1);
  work.store_releases(index);
  EXPECT_EQ(work.releases, index);
  EXPECT_FALSE(work.prepared_plan.has_value());
  // A prepared plan depends on the list it was made from and goes with it; the facts describe the
  // tablet and stay.
  EXPECT_TRUE(work.facts.has_value());
}

using PickedPath = Result<std::optional<std::filesystem::path>>;

// Makes a chooser that gives the same answer each time; nullopt stands for a cancelled dialog,
// which is not an error. The path is captured by value because the function outlives this call.
std::function<PickedPath()> picks(std::optional<std::filesystem::path> path) {
  return [path] { return PickedPath(path); };
}

TEST(PickBackupDir, CancelOrNoAnswerChangesNothing) {
  RunningApp app;
  auto state = app.state();
  auto& dialogs = app.backend().scripted_dialogs();
  // The lock is held by a temporary, so it is released at the end of this statement and the
  // command below can take it.
  state->lock_work_state().state.downloads_dir = "/earlier/downloads";
  auto log_path = state->logger.current_log_path();
  auto lines = log_lines(*state).size();

  dialogs.folder_answer = picks(std::nullopt);
  auto cancelled = app.call("pick_backup_dir");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  ASSERT_EQ(dialogs.file_dialogs().size(), 1u);
  EXPECT_EQ(dialogs.file_dialogs()[0].title,
            "Choose a folder for the backup and installation files");

  // A dialog that fails is different from one that is cancelled: the call is refused with a
  // sentence, where cancelling answers null with `ok` set.
  dialogs.folder_answer = [] { return PickedPath(Error("the dialog went away")); };
  auto lost = app.call("pick_backup_dir");
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.text, "the folder chooser closed unexpectedly");

  // Neither outcome may move the log or add a line to it, so both are compared with the values
  // taken before the first dialog.
  EXPECT_EQ(state->logger.current_log_path(), log_path);
  EXPECT_EQ(log_lines(*state).size(), lines);
  auto locked = state->lock_work_state();
  EXPECT_EQ(locked.state.downloads_dir, std::filesystem::path("/earlier/downloads"));
  EXPECT_FALSE(locked.state.backup_dir);
}

// Both picks choose the same folder in the same session. Each gets its own run folder, while the
// downloads folder is shared, so downloaded files can serve a later run.
TEST(PickBackupDir, EachPickMakesANewRunFolderAndMovesTheLogThere) {
  RunningApp app;
  auto state = app.state();
  vd::testing::TempDir picked;
  app.backend().scripted_dialogs().folder_answer = picks(picked.path());
  // Read once and used for both picks, because the session id names the run folder and stays the
  // same when the log moves.
  auto label = state->logger.current_session_id();
  auto runs = picked.path() / "Verdane" / "runs";

  auto first = app.call("pick_backup_dir");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(parse_json(first.text), picked.path().string());
  // The logger holds a resolved path, so the expected one is made canonical too; a temporary
  // folder reached through a link would otherwise differ in text alone.
  EXPECT_EQ(state->logger.current_log_path().parent_path(),
            std::filesystem::canonical(runs / ("install-" + label) / "logs"));

  auto second = app.call("pick_backup_dir");
  ASSERT_TRUE(second.ok) << second.text;
  // The page is shown the folder the user chose, not the run folder that was made inside it.
  EXPECT_EQ(parse_json(second.text), picked.path().string());
  // The name of the first run is taken, so a counter is added: for a session id s, the folders are
  // install-s and then install-s-1.
  auto second_run = std::filesystem::canonical(runs / ("install-" + label + "-1"));
  EXPECT_EQ(state->logger.current_log_path().parent_path(), second_run / "logs");
  {
    auto locked = state->lock_work_state();
    EXPECT_EQ(locked.state.downloads_dir,
              std::filesystem::canonical(picked.path() / "Verdane" / "downloads"));
    EXPECT_EQ(locked.state.backup_dir, second_run / "backup");
  }
  auto lines = log_lines(*state);
  EXPECT_EQ(lines.front()["event"], "session_started");  // the whole log moved
  EXPECT_EQ(lines.back()["event"], "backup_destination_selected");
  EXPECT_EQ(lines.back()["fields"],
            parse_json(R"({"diagnostics_in_selected_folder":true,)"
                       R"("downloads_in_selected_folder":true,"unique_run_folder":true})"));
}

TEST(PickBackupDir, RefusedFolderGivesItsSentenceAndKeepsTheWorkState) {
  vd::testing::TempDir dir;
  // The link leads to a real folder that could be written to, so the second case can fail only
  // because of the link itself.
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  vd::testing::write_file(dir / "plain-file", "x");
  struct Case {
    std::filesystem::path picked;
    std::string error;  // the outermost message only, the picked folder redacted
  } cases[] = {
      {"relative/folder", "installation workspace must be an absolute path"},
      {dir / "link" / "inside",
       "installation workspace contains a symbolic link: " + (dir / "link").string()},
      {dir / "plain-file" / "inside", "cannot create installation workspace <backup-directory>"},
  };
  // Each case gets its own program, so that its log and work state hold nothing from the case
  // before.
  for (const auto& c : cases) {
    RunningApp app;
    auto state = app.state();
    // Gives the work state an earlier choice that a refused folder must not overwrite.
    state->lock_work_state().state.backup_dir = "/earlier/backup";
    auto log_path = state->logger.current_log_path();
    app.backend().scripted_dialogs().folder_answer = picks(c.picked);
    auto answer = app.call("pick_backup_dir");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              "The installer could not prepare the selected folder. Choose another writable folder "
              "and try again.");
    EXPECT_EQ(state->logger.current_log_path(), log_path);
    auto last = log_lines(*state).back();
    EXPECT_EQ(last["event"], "installation_workspace_creation_failed");
    // The third case shows the placeholder because its message names the picked folder. The second
    // names the link above that folder, which is not the picked path itself and so appears in
    // full.
    EXPECT_EQ(last["fields"]["error"], c.error) << c.picked;
    auto locked = state->lock_work_state();
    EXPECT_EQ(locked.state.backup_dir, std::filesystem::path("/earlier/backup"));
    EXPECT_FALSE(locked.state.downloads_dir);
  }
  // The second case must be refused before any folder is made, or its folders would turn up here,
  // on the far side of the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "real" / "inside" / "Verdane"));
}

TEST(PickRestoreSet, StoresThePickedFolderAsItCame) {
  RunningApp app;
  auto state = app.state();
  auto& dialogs = app.backend().scripted_dialogs();
  // The folder does not need to exist, and the "." in the middle shows that the path is stored
  // without being tidied up.
  dialogs.folder_answer = picks(std::filesystem::path("/media/backups/./set"));
  auto picked = app.call("pick_restore_set");
  ASSERT_TRUE(picked.ok) << picked.text;
  EXPECT_EQ(parse_json(picked.text), "/media/backups/./set");
  EXPECT_EQ(dialogs.file_dialogs().back().title, "Choose the stock-backup folder");
  // Paths are compared element by element, so a stored path that had lost its "." would not be
  // equal.
  EXPECT_EQ(state->lock_work_state().state.restore_set,
            std::filesystem::path("/media/backups/./set"));
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "restore_backup_set_selected");
  // The event carries no fields, so the chosen path is kept out of it.
  EXPECT_EQ(last["fields"], json::Ordered::object());

  auto lines = log_lines(*state).size();
  dialogs.folder_answer = picks(std::nullopt);
  EXPECT_EQ(app.call("pick_restore_set").text, "null");
  EXPECT_EQ(log_lines(*state).size(), lines);
  EXPECT_EQ(state->lock_work_state().state.restore_set,
            std::filesystem::path("/media/backups/./set"));
}

TEST(PickRestoreSet, PathThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  RunningApp app;
  app.backend().scripted_dialogs().folder_answer =
      picks(std::filesystem::path("/media/caf\xE9/\xED\xA0\x80set"));
  auto picked = app.call("pick_restore_set");
  ASSERT_TRUE(picked.ok) << picked.text;
  // The answer is JSON and must be valid UTF-8. The byte E9 has no continuation bytes after it and
  // gives one replacement character. ED A0 80 would encode a surrogate, which UTF-8 forbids, so
  // each of its three bytes gives one.
  EXPECT_EQ(parse_json(picked.text), "/media/caf\uFFFD/\uFFFD\uFFFD\uFFFDset");
}

TEST(ExportDiagnosticLog, WritesTheRedactedLogAndRefusesTheActiveLog) {
  RunningApp app;
  auto state = app.state();
  auto& dialogs = app.backend().scripted_dialogs();
  constexpr std::string_view kSerial = "RM110-SERIAL-4471";
  // The redaction is registered before the event that carries the serial, so the logger knows the
  // value from the first time it appears.
  state->logger.add_redaction(std::string(kSerial), "<serial>");
  state->logger.log_event("tablet_identified", {{"serial", std::string(kSerial)}});
  vd::testing::TempDir out;
  auto target = out / "saved.jsonl";

  dialogs.save_answer = picks(target);
  auto saved = app.call("export_diagnostic_log");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(parse_json(saved.text), target.string());
  auto dialog = dialogs.file_dialogs().back();
  EXPECT_EQ(dialog.title, "Save the redacted installer diagnostic log");
  EXPECT_EQ(dialog.suggested_name, "verdane-installer-diagnostics.jsonl");
  EXPECT_EQ(dialog.filter_name, "JSON Lines");
  EXPECT_THAT(dialog.filter_extensions, ::testing::ElementsAre("jsonl"));

  auto copy = vd::testing::read_file(target);
  EXPECT_THAT(copy, HasSubstr("<serial>"));
  EXPECT_THAT(copy, Not(HasSubstr(std::string(kSerial))));
  // The event is logged after the copy has been made, so it is found in the active log but not in
  // the saved file.
  EXPECT_THAT(copy, Not(HasSubstr("diagnostic_log_exported")));  // the copy ends before it
  EXPECT_EQ(event_names(*state).back(), "diagnostic_log_exported");

  // A second export to the same file replaces the first copy.
  state->logger.log_event("between_exports", runtime::Fields::object());
  ASSERT_TRUE(app.call("export_diagnostic_log").ok);
  EXPECT_THAT(vd::testing::read_file(target), HasSubstr("between_exports"));

  auto active = state->logger.current_log_path();
  // A second name for the active log. The refusal has to recognise the same file behind a
  // different path, so comparing the path texts would not be enough.
  std::filesystem::create_symlink(active, out / "alias.jsonl");
  for (auto chosen : {active, out / "alias.jsonl"}) {
    // The active log is also where an event would be written, so unchanged bytes rule out both a
    // damaged log and a new entry.
    auto before = vd::testing::read_file(active);
    dialogs.save_answer = picks(chosen);
    auto refused = app.call("export_diagnostic_log");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Choose a different location for the saved log.");
    EXPECT_EQ(vd::testing::read_file(active), before);  // untouched, no event
  }
}

TEST(ExportDiagnosticLog, CancelAnswersNullAndAFailedCopyItsSentence) {
  RunningApp app;
  auto state = app.state();
  auto& dialogs = app.backend().scripted_dialogs();
  auto lines = log_lines(*state).size();
  dialogs.save_answer = picks(std::nullopt);
  EXPECT_EQ(app.call("export_diagnostic_log").text, "null");
  dialogs.save_answer = [] { return PickedPath(Error("gone")); };
  EXPECT_EQ(app.call("export_diagnostic_log").text, "the save dialog closed unexpectedly");
  EXPECT_EQ(log_lines(*state).size(), lines);

  vd::testing::TempDir out;
  // The parent folder does not exist and is not created by the export, so the copy fails at its
  // first step.
  dialogs.save_answer = picks(out / "missing-folder" / "saved.jsonl");
  auto failed = app.call("export_diagnostic_log");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text,
            "Could not save the diagnostic log in that location. Choose another location and try "
            "again.");
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "diagnostic_log_export_failed");
  // The wording depends on the system, so the test asks only that there is some text.
  EXPECT_FALSE(last["fields"]["error"].get<std::string>().empty());
}

TEST(OpenCorrespondingSource, LooksUpTheReleaseByExactIdAndOpensItsSource) {
  RunningApp app;
  auto state = app.state();
  auto& opener = app.backend().recording_opener();
  // With no list loaded, the answer asks the user to reload it; it does not claim that the release
  // is unknown.
  auto before = app.call("open_corresponding_source", {{"releaseId", "verdane-1"}});
  EXPECT_EQ(before.text, "No package list is available. Reload the package list and try again.");

  core::ReleaseIndex index;
  index.schema = 1;
  index.releases.resize(2);
  index.releases[0].id = "verdane-1";
  // Only the first release has a source. The second stays without one, which gives a refusal of
  // its own.
  index.releases[0].corresponding_source =
      core::Artifact{"https://example.org/verdane-1-source.tar.xz", std::string(64, 'a'), 10, {}};
  index.releases[1].id = "verdane-2";
  // The list is put in directly, because `load_releases` cannot reach its host from this program.
  state->lock_work_state().state.releases = index;

  struct Case {
    std::string id;
    std::string text;
  } refused[] = {
      {"Verdane-1",
       "The selected package is no longer available. Reload the package list and try again."},
      {"verdane-2", "Source code is not available for this package."},
  };
  auto lines = log_lines(*state).size();
  for (const auto& c : refused) {
    auto answer = app.call("open_corresponding_source", {{"releaseId", c.id}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
  }
  // Refusals leave no trace: they add no line to the log and do not reach the opener.
  EXPECT_EQ(log_lines(*state).size(), lines);
  EXPECT_TRUE(opener.opened().empty());

  auto opened = app.call("open_corresponding_source", {{"releaseId", "verdane-1"}});
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.text, "null");
  EXPECT_THAT(opener.opened(),
              ::testing::ElementsAre("https://example.org/verdane-1-source.tar.xz"));
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "corresponding_source_opened");
  EXPECT_EQ(last["fields"]["release_id"], "verdane-1");

  opener.answer = [](const std::string&) { return Status(Error("no browser")); };
  auto failed = app.call("open_corresponding_source", {{"releaseId", "verdane-1"}});
  EXPECT_EQ(failed.text, "Could not open the source download in your browser. Please try again.");
  last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "corresponding_source_open_failed");
  EXPECT_EQ(last["fields"]["error"], "no browser");
  EXPECT_EQ(last["fields"]["release_id"], "verdane-1");
}

// Fills each member that `work_state_empty` looks at, so that a reset which forgets one of them is
// noticed.
void fill_work_state(AppState& state, std::shared_ptr<std::atomic<bool>> heartbeat_stopped) {
  auto locked = state.lock_work_state();
  auto& work = locked.state;
  work.tablet_session.emplace();
  // The heartbeat does nothing until it is told to stop, and sets the flag as its last act. The
  // flag therefore shows that the work was stopped and ran to its end. It is shared so that it
  // lives as long as the heartbeat.
  work.tablet_session->heartbeat.emplace(
      [heartbeat_stopped](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        heartbeat_stopped->store(true);
      },
      [] {});
  work.facts.emplace();
  work.releases.emplace();
  work.downloads_dir = "/d";
  work.backup_dir = "/b";
  work.restore_set = "/r";
  work.prepared_plan = core::prepare_plan({}, {}, std::nullopt, {});
}

// Takes the lock itself, so a caller must not be holding it.
bool work_state_empty(AppState& state) {
  auto locked = state.lock_work_state();
  const auto& work = locked.state;
  return !work.tablet_session && !work.facts && !work.releases && !work.downloads_dir &&
         !work.backup_dir && !work.restore_set && !work.prepared_plan;
}

TEST(ForgetTabletHostKey, ConfirmedResetEmptiesTheWorkStateAndDeletesTheTrustFile) {
  RunningApp app;
  auto state = app.state();
  auto& dialogs = app.backend().scripted_dialogs();
  dialogs.message_answer = [](const shell::MessageDialog&) { return std::optional<bool>(true); };
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  fill_work_state(*state, stopped);
  // The state folder is not made at start-up, so it has to be created before the trust file can be
  // written.
  std::filesystem::create_directories(state->state_dir);
  vd::testing::write_file(state->host_trust_path, "{}\n");

  auto answer = app.call("forget_tablet_host_key");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "true");
  ASSERT_EQ(dialogs.shown().size(), 1u);
  auto dialog = dialogs.shown()[0];
  EXPECT_EQ(dialog.title, "Forget the trusted tablet identity?");
  EXPECT_EQ(dialog.accept_label, "Forget identity");
  EXPECT_EQ(dialog.decline_label, "Keep identity");
  EXPECT_TRUE(dialog.warning);
  EXPECT_FALSE(std::filesystem::exists(state->host_trust_path));
  // The lock file next to the trust file stays behind after the reset; only the record is removed.
  EXPECT_TRUE(std::filesystem::exists(state->state_dir / "tablet-host-trust.lock"));
  // Read right after the answer and without waiting, so the heartbeat must have finished before
  // the command answered.
  EXPECT_TRUE(stopped->load());
  EXPECT_TRUE(work_state_empty(*state));
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "tablet_host_trust_reset");
  EXPECT_EQ(last["fields"]["previous_identity_removed"], true);

  // No trust file and no tablet: still a reset.
  auto again = app.call("forget_tablet_host_key");
  EXPECT_EQ(again.text, "true");
  // The answer is true even when there was nothing to delete; only the log field tells the two
  // cases apart.
  EXPECT_EQ(log_lines(*state).back()["fields"]["previous_identity_removed"], false);
}

TEST(ForgetTabletHostKey, KeepingOrNoAnswerOrARunningOperationChangesNothing) {
  RunningApp app;
  auto state = app.state();
  auto& dialogs = app.backend().scripted_dialogs();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  fill_work_state(*state, stopped);
  std::filesystem::create_directories(state->state_dir);
  vd::testing::write_file(state->host_trust_path, "{}\n");
  auto lines = log_lines(*state).size();

  dialogs.message_answer = [](const shell::MessageDialog&) { return std::optional<bool>(false); };
  auto kept = app.call("forget_tablet_host_key");
  // Keeping the identity is a valid choice, so the call succeeds with the value false. A dialog
  // without an answer is an error instead, since the user's wish is unknown.
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.text, "false");

  dialogs.message_answer = [](const shell::MessageDialog&) { return std::optional<bool>(); };
  auto lost = app.call("forget_tablet_host_key");
  EXPECT_EQ(lost.text, "Confirmation could not be completed. The tablet identity was not changed.");

  state->operation_active->store(true);
  auto shown = dialogs.shown().size();
  auto busy = app.call("forget_tablet_host_key");
  EXPECT_EQ(busy.text, "The tablet identity cannot be changed during an active operation.");
  EXPECT_EQ(dialogs.shown().size(), shown);  // refused before any dialog
  // Cleared again so that the next call passes the first check and gets as far as its dialog.
  state->operation_active->store(false);

  // An operation that starts while the dialog is open is seen again under the lock.
  dialogs.hold_messages(true);
  // Started with `invoke` because the test has to act while the command is waiting for its dialog;
  // `call` would wait for the answer first.
  auto pending = app.backend().invoke("forget_tablet_host_key");
  while (dialogs.held() == 0) std::this_thread::sleep_for(1ms);
  { auto locked = state->lock_work_state(); }  // the open dialog holds no lock
  state->operation_active->store(true);
  // The user agrees, but the operation has started in the meantime. The command has to look at the
  // flag a second time, or it would take the session away from a running operation.
  dialogs.answer_held(true);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().text,
            "The tablet identity cannot be changed during an active operation.");
  state->operation_active->store(false);

  EXPECT_TRUE(std::filesystem::exists(state->host_trust_path));
  // The heartbeat is still running, so none of these attempts touched the session, not even for a
  // short time.
  EXPECT_FALSE(stopped->load());
  EXPECT_TRUE(state->lock_work_state().state.tablet_session.has_value());
  EXPECT_FALSE(work_state_empty(*state));
  EXPECT_EQ(log_lines(*state).size(), lines);
}

TEST(ForgetTabletHostKey, FailedDeletionStillLeavesTheWorkStateEmpty) {
  RunningApp app;
  auto state = app.state();
  app.backend().scripted_dialogs().message_answer = [](const shell::MessageDialog&) {
    return std::optional<bool>(true);
  };
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  fill_work_state(*state, stopped);
  // A folder with content where the trust file belongs cannot be deleted as a file.
  std::filesystem::create_directories(state->host_trust_path);
  // The folder needs content, because an empty one can be removed in the same way as a file and
  // the deletion would then succeed.
  vd::testing::write_file(state->host_trust_path / "held", "x");

  auto answer = app.call("forget_tablet_host_key");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "The saved tablet identity could not be reset. Open the active log for details.");
  // The session is ended and the work state emptied although the deletion failed, so the program
  // does not go on using an identity the user wanted to forget.
  EXPECT_TRUE(stopped->load());
  EXPECT_TRUE(work_state_empty(*state));
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "tablet_host_trust_reset_failed");
  ASSERT_TRUE(last["fields"]["error_chain"].is_array());
  // The chain starts with the outermost message, which names the action that failed; the causes
  // follow it.
  EXPECT_THAT(last["fields"]["error_chain"][0].get<std::string>(), HasSubstr("cannot remove "));
}

// A tablet trust file that is no file at all is refused by connect at once, neither waited on nor
// read, so the work state is free again and the reset that mends it answers. Each case fails
// before any network use even when the file is followed: the record behind the link is bound to
// another address.
TEST(ForgetTabletHostKey, AnswersAfterConnectRefusedAFifoDeviceOrLinkAsTheTrustFile) {
  RunningApp app;
  auto state = app.state();
  app.backend().scripted_dialogs().message_answer = [](const shell::MessageDialog&) {
    return std::optional<bool>(true);
  };
  const std::filesystem::path trust = state->host_trust_path;
  const std::filesystem::path fifo = state->state_dir / "a-fifo";
  const std::filesystem::path elsewhere = state->state_dir / "elsewhere.json";
  std::filesystem::create_directories(state->state_dir);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The record is well formed, with 43 characters for an unpadded Base64 SHA-256 and 64 for a
  // hexadecimal one. If the link were followed, it would be turned down for its address and not
  // for its shape, which gives a different message.
  vd::testing::write_file(
      elsewhere,
      "{\"schema\":1,\"host\":\"10.11.99.2\",\"fingerprint\":\"SHA256:" + std::string(43, 'A') +
          "\",\"device_serial_hash\":\"" + std::string(64, 'a') + "\"}\n");
  struct Case {
    const char* name;
    // Returns 0 when the object was made and -1 when the system call failed. The value -2 is kept
    // apart from these and means that the case cannot be tried by this user.
    std::function<int()> make;
    std::string cause;
  } cases[] = {
      {"FIFO", [&] { return mkfifo(trust.c_str(), 0600); }, " is a FIFO, not a regular file"},
      {"link to a FIFO", [&] { return symlink(fifo.c_str(), trust.c_str()); },
       " is a symbolic link, not a regular file"},
      {"link to a device", [&] { return symlink("/dev/null", trust.c_str()); },
       " is a symbolic link, not a regular file"},
      {"link to a record", [&] { return symlink(elsewhere.c_str(), trust.c_str()); },
       " is a symbolic link, not a regular file"},
      {"device",
       [&] { return geteuid() == 0 ? mknod(trust.c_str(), S_IFCHR | 0600, makedev(1, 3)) : -2; },
       " is a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int made = c.make();
    if (made == -2) continue;  // device nodes need root
    ASSERT_EQ(made, 0);
    const auto started = std::chrono::steady_clock::now();
    auto connect = app.backend().invoke(
        "connect", {{"host", "10.11.99.1"}, {"password", "x"}, {"initialRiskAcknowledged", true}});
    if (connect.wait_for(1s) != std::future_status::ready) {
      ADD_FAILURE() << "connect still waits on the trust file";
      // Gives a waiting reader its end of file, so the rest of the run can go on.
      int writer = ::open(trust.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening a FIFO for writing in this mode fails when nobody is reading it, so the descriptor
      // may be negative and is closed only if it was opened.
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(connect.get().text,
              "The saved tablet identity could not be verified. Open the active log for details.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    auto logged = log_lines(*state).back();
    EXPECT_EQ(logged["event"], "tablet_host_trust_read_failed");
    auto chain = logged["fields"]["error_chain"];
    // Two entries are expected: the outer one says what could not be read, the inner one names the
    // kind of object that was found.
    ASSERT_EQ(chain.size(), 2u) << chain.dump();
    EXPECT_THAT(chain[0].get<std::string>(), ::testing::StartsWith("cannot read "));
    EXPECT_THAT(chain[1].get<std::string>(), ::testing::EndsWith(c.cause));

    auto forget = app.backend().invoke("forget_tablet_host_key");
    // The short limit shows that `connect` has given the work state back; if it still held the
    // lock, this command would not get to its answer.
    ASSERT_EQ(forget.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(forget.get().text, "true");
    // A plain `exists` follows links and would report a dangling one as absent. `symlink_status`
    // looks at the entry itself. The path must also be free for the next case, which creates its
    // own object there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(trust)));
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere));  // a link's target is never touched
}

TEST(CloseConfirmation, ASecondCloseWhileAskingOpensNoSecondDialog) {
  RunningApp app;
  auto state = app.state();
  state->operation_active->store(true);
  auto& dialogs = app.backend().scripted_dialogs();
  dialogs.hold_messages(true);
  // The dialog is held open, so the click is answered while the question is still pending. The
  // second click finds it pending and must neither close the window nor ask again.
  EXPECT_FALSE(app.backend().click_close("main").get());
  EXPECT_FALSE(app.backend().click_close("main").get());
  EXPECT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.held(), 1u);
  auto names = event_names(*state);
  EXPECT_EQ(std::count(names.begin(), names.end(), "active_operation_close_prompted"), 1);
  EXPECT_FALSE(state->cancel_token.is_cancelled());

  // Accepting wakes the run's waits and closes the window.
  std::thread waiter([&] { state->cancel_token.cancelled(); });
  dialogs.answer_held(true);
  // The thread returns only when the cancellation wakes it, so the test would hang here if
  // accepting did not cancel the token.
  waiter.join();
  app.join();
  EXPECT_TRUE(state->cancel_token.is_cancelled());
  EXPECT_FALSE(app.backend().has_window("main"));
}

TEST(RefreshFacts, WithoutASessionOrWithAnUnreadableTabletTheFactsStay) {
  RunningApp app;
  auto state = app.state();
  auto lines = log_lines(*state).size();
  auto none = app.call("refresh_facts");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text,
            "The tablet is no longer connected. Return to the first step and reconnect.");
  EXPECT_EQ(log_lines(*state).size(), lines);

  // A session whose connection is gone cannot run the inventory.
  core::DeviceFacts earlier;
  // A value set here so that the old facts can be recognised after the failed refresh.
  earlier.battery_percent = 61;
  {
    auto locked = state->lock_work_state();
    // A default session has no connection behind it, so reading the tablet fails at once and
    // without any network use.
    locked.state.tablet_session.emplace();
    locked.state.facts = earlier;
  }
  auto unreadable = app.call("refresh_facts");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.text,
            "Connected to the tablet, but could not read its system information. Wake the tablet "
            "and try again.");
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "inventory_refresh_failed");
  EXPECT_EQ(last["fields"]["error"], "the tablet session has no SSH connection");
  auto locked = state->lock_work_state();
  ASSERT_TRUE(locked.state.facts);
  // Facts that are out of date are kept rather than cleared, and the session stays as well, so the
  // user can wake the tablet and try again.
  EXPECT_EQ(locked.state.facts->battery_percent, 61u);
  EXPECT_TRUE(locked.state.tablet_session);
}

}  // namespace
}  // namespace vd::app

namespace vd::app {
namespace {

// The three cases are stopped at different points: by the missing acknowledgement, by the address,
// and by an argument of the wrong type. Each has to fail before a session is made.
TEST(ConnectCommand, RefusalsAnswerTheirTextAndLeaveTheWorkStateAlone) {
  RunningApp app;
  struct Case {
    json::Ordered args;
    std::string text;
  } cases[] = {
      {{{"host", "10.11.99.1"}, {"password", kSecret}, {"initialRiskAcknowledged", false}},
       "Accept the device risks and usage counts before connecting"},
      // Refused before any connection is attempted: no traffic leaves for another address.
      {{{"host", "127.0.0.1"}, {"password", kSecret}, {"initialRiskAcknowledged", true}},
       "This installer only connects through the tablet\u2019s direct USB address."},
      {{{"host", "10.11.99.1"}, {"password", kSecret}, {"initialRiskAcknowledged", "yes"}},
       "invalid args `initialRiskAcknowledged` for command `connect`: expected a boolean"},
  };
  for (const Case& c : cases) {
    auto answer = app.call("connect", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
  }
  // Declared after `app`, so the lock is released before the destructor of the program runs and
  // needs the state.
  auto locked = app.state()->lock_work_state();
  EXPECT_FALSE(locked.state.tablet_session.has_value());
  EXPECT_FALSE(locked.state.facts.has_value());
  auto text = vd::testing::read_file(app.state()->logger.current_log_path());
  // The password was sent in all three calls, so this covers the refusal of a badly typed argument
  // too, where an error message might quote what it was given.
  EXPECT_THAT(text, Not(HasSubstr(std::string(kSecret))));
}

}  // namespace
}  // namespace vd::app
