// An installation whose program is killed (SIGKILL) as soon as its journal shows the composition
// of Android onto the inactive slot under way. The program runs in a child process on the same
// data folder as the test's own program; after the kill the tablet is restarted, the program still
// running refuses a new install over the unfinished root write, and the recovery review's restore
// brings the slot back to what the backup holds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "execution/transaction_journal.hpp"
#include "host/explainers.hpp"
#include "install_e2e.hpp"

namespace vd::app::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kComposeTitle = "Build Android on slot b";

// The child's whole life: the installer started again on the parent's data folder installs until
// it is killed. Its exit code says how it got further than it should.
int install_until_killed(InstallBench& e2e) {
  if (!e2e.restart_program_in_child().ok()) return 10;
  auto plan = e2e.prepare_install();
  if (!plan.ok()) return 11;
  auto answer = e2e.run_plan((*plan)["confirmation"]);
  return answer.ok ? 12 : 13;
}

// The run's journal once it names the composition, or nothing when the child ended first or the
// deadline passed.
std::optional<core::TransactionJournal> wait_for_composition(const fs::path& transactions,
                                                             pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, nullptr, WNOHANG) != 0) return std::nullopt;
    auto journals = runtime::read_transaction_journals(transactions);
    if (journals.ok()) {
      for (const auto& scanned : *journals) {
        const core::TransactionJournal& journal = scanned.second;
        if (journal.current_title && *journal.current_title == kComposeTitle) return journal;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(KilledInstallE2e, InstallAfterAKilledCompositionIsRefusedAndTheRestoreBringsTheSlotBack) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto started = InstallBench::start();
  ASSERT_TRUE(started.ok()) << started.error().joined();
  std::unique_ptr<InstallBench> e2e = std::move(*started);
  auto& bench = e2e->bench();
  const fs::path transactions = e2e->state()->state_dir / "transactions";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(install_until_killed(*e2e));
  auto composing = wait_for_composition(transactions, child);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(composing) << "the child ended before the composition, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The user restarts the tablet; a composition the kill left running on it ends there.
  ASSERT_TRUE(bench.restart().ok());
  auto journals = runtime::read_transaction_journals(transactions);
  ASSERT_TRUE(journals.ok()) << journals.error().joined();
  ASSERT_EQ(journals->size(), 1u);
  const core::TransactionJournal killed = journals->front().second;
  EXPECT_EQ(killed.status, core::JournalStatus::Running);
  EXPECT_TRUE(killed.root_mutation_started);
  EXPECT_EQ(killed.current_title, std::string(kComposeTitle));
  ASSERT_TRUE(killed.primary_backup_set);
  const fs::path backup_set = *killed.primary_backup_set;
  auto backup_digest = file_b2sum(backup_set / "root_b.img");
  ASSERT_TRUE(backup_digest.ok()) << backup_digest.error().joined();
  EXPECT_NE(taken(flushed_image_b2sum(bench, 3)), *backup_digest);

  // A new install from the program still running is refused before it writes anything.
  auto plan = e2e->prepare_install();
  ASSERT_TRUE(plan.ok()) << plan.error().joined();
  auto slot_before = flushed_image_fingerprint(bench, 3);
  ASSERT_TRUE(slot_before.ok()) << slot_before.error().joined();
  auto refused = e2e->run_plan((*plan)["confirmation"]);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            "The operation stopped before it could finish. Leave the tablet connected, use "
            "Recovery if offered, and open the active log for technical details.");
  const std::string reason =
      "an earlier install reached the inactive-root write and did not "
      "complete (session " +
      killed.session_id + ", step " + std::string(kComposeTitle) + ")";
  bool logged = false;
  for (const auto& line : log_lines(*e2e->state())) {
    if (line["event"] == "gui_plan_failed" &&
        json::compact(line["fields"]["error_chain"]).find(reason) != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << reason;
  auto slot_after = flushed_image_fingerprint(bench, 3);
  ASSERT_TRUE(slot_after.ok()) << slot_after.error().joined();
  EXPECT_EQ(*slot_after, *slot_before);
  auto after_refusal = runtime::read_transaction_journals(transactions);
  ASSERT_TRUE(after_refusal.ok());
  EXPECT_EQ(after_refusal->size(), 1u);

  // The recovery road: the journal names the backup set, the review builds the restore.
  auto pending = e2e->call("pending_recovery");
  ASSERT_TRUE(pending.ok) << pending.text;
  auto record = json::Ordered::parse(pending.text);
  EXPECT_EQ(record["sessionId"], killed.session_id);
  EXPECT_EQ(record["targetSlot"], "b");
  EXPECT_EQ(record["status"], "running");
  EXPECT_EQ(e2e->state()->lock_work_state().state.restore_set, backup_set);
  auto review = e2e->call("build_recovery_plan",
                          {{"request",
                            {{"reviewId", "killed-install-review"},
                             {"deleteAndroidData", false},
                             {"uninstall", false}}}},
                          300s);
  ASSERT_TRUE(review.ok) << review.text;
  auto restore = json::Ordered::parse(review.text);
  ASSERT_EQ(restore["kind"], "restore");
  auto reviewed = json::Ordered::parse(e2e->app().call("recovery_review_status").text);
  EXPECT_EQ(reviewed["status"], "succeeded");
  auto restored = e2e->run_plan(restore["confirmation"]);
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(taken(flushed_image_b2sum(bench, 3)), *backup_digest);

  // Nothing is left unfinished: the killed run's journal is resolved by the restore.
  auto after = e2e->call("pending_recovery");
  ASSERT_TRUE(after.ok) << after.text;
  EXPECT_EQ(after.text, "null");
  auto resolved = runtime::read_transaction_journals(transactions);
  ASSERT_TRUE(resolved.ok());
  for (const auto& scanned : *resolved) {
    if (scanned.second.session_id == killed.session_id) {
      EXPECT_EQ(scanned.second.status, core::JournalStatus::ResolvedByRestore);
    }
  }

  auto stopped = e2e->stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
}

}  // namespace
}  // namespace vd::app::e2e
