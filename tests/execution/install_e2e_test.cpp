// The whole installation on the full-size tablet bench, from the page's commands to the tablet's
// disks: the signed catalog on the TLS bench, the backup, the clone, the composition, the runtime
// files and the first boot into Android.

#include "install_e2e.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "execution/plan_runner.hpp"
#include "execution/step_transport.hpp"
#include "execution/transaction_journal.hpp"
#include "facts/device_facts.hpp"
#include "host/digest.hpp"
#include "host/explainers.hpp"

namespace vd::app::e2e {
namespace {

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Files under `root` (recursively) whose bytes hold `secret`; the secret itself is never printed.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& secret) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // Disk images are searched piece by piece, with an overlap for a secret across two pieces.
    std::ifstream in(it->path(), std::ios::binary);
    std::string carry;
    std::vector<char> piece(1 << 20);
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      std::string window = carry + std::string(piece.data(), static_cast<std::size_t>(in.gcount()));
      if (window.find(secret) != std::string::npos) {
        found.push_back(it->path());
        break;
      }
      carry = window.size() >= secret.size() ? window.substr(window.size() - secret.size() + 1)
                                             : window;
    }
  }
  return found;
}

class InstallE2e : public ::testing::Test {
 protected:
  // How the bench's first boot into the new slot goes.
  virtual tablet_bench::FirstBoot first_boot() const {
    return tablet_bench::FirstBoot::android_healthy;
  }

  void SetUp() override {
    TABLET_BENCH_REQUIRE_ROOT();
    auto started = InstallBench::start(
        [this](tablet_bench::Scenario& scenario) { scenario.first_boot = first_boot(); });
    ASSERT_TRUE(started.ok()) << started.error().joined();
    e2e_ = std::move(*started);
  }
  void TearDown() override {
    if (e2e_) {
      auto stopped = e2e_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  std::vector<core::ScannedJournal> journals() {
    auto read = runtime::read_transaction_journals(e2e_->state()->state_dir / "transactions");
    EXPECT_TRUE(read.ok()) << read.error().joined();
    return read.ok() ? *read : std::vector<core::ScannedJournal>{};
  }

  // The error chain the run's failure was logged with.
  std::string failure_chain() {
    for (const auto& line : log_lines(*e2e_->state())) {
      if (line["event"] == "gui_plan_failed") return json::compact(line["fields"]["error_chain"]);
    }
    return "";
  }

  // The run's journal ended (as `status`) before any root write, so it leaves no unfinished
  // install behind.
  void expect_no_root_write_recorded(core::JournalStatus status) {
    const auto journal = journals();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal.front().second.status, status);
    EXPECT_FALSE(journal.front().second.root_mutation_started);
    auto unfinished = runtime::find_unfinished_install(e2e_->state()->state_dir / "transactions",
                                                       journal.front().second.device_id);
    ASSERT_TRUE(unfinished.ok()) << unfinished.error().joined();
    EXPECT_FALSE(unfinished->has_value());
  }

  // Waits for the usage reports sent in the background until `count` have arrived.
  std::vector<std::string> usage_events(std::size_t count) {
    std::vector<std::string> usage;
    for (int i = 0; i < 100; ++i) {
      usage = e2e_->catalog().usage_events();
      if (usage.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return usage;
  }

  std::unique_ptr<InstallBench> e2e_;
};

TEST_F(InstallE2e, InstallsAndroidOntoTheInactiveSlotAndBootsIt) {
  auto original_slot = flushed_image_b2sum(e2e_->bench(), 3);
  ASSERT_TRUE(original_slot.ok()) << original_slot.error().joined();

  auto plan = e2e_->prepare_install();
  ASSERT_TRUE(plan.ok()) << plan.error().joined();
  const std::size_t step_count = (*plan)["steps"].size();
  const std::string confirmation = (*plan)["confirmation"];
  auto answer = e2e_->run_plan(confirmation);
  ASSERT_TRUE(answer.ok) << answer.text << "\n" << e2e_->run_summary();

  // The answer: Android verified on slot b, the facts read again after the first boot.
  auto parsed = json::Ordered::parse(answer.text);
  EXPECT_EQ(parsed["verifiedAndroidSlot"], "b");
  EXPECT_TRUE(parsed["warning"].is_null()) << answer.text;
  ASSERT_TRUE(parsed["facts"].is_object()) << answer.text;
  EXPECT_EQ(parsed["facts"]["running_slot"], "b");
  EXPECT_EQ(parsed["facts"]["android_running"], true);
  EXPECT_EQ(e2e_->bench().running_slot(), 'b');
  EXPECT_EQ(parsed["facts"], json::Ordered::parse(core::device_facts_answer(
                                 *e2e_->state()->lock_work_state().state.facts)));

  // Every step done, and the journal says so.
  const auto journal = journals();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal.front().second.status, core::JournalStatus::Complete);
  EXPECT_EQ(journal.front().second.completed_steps, step_count);
  EXPECT_FALSE(journal.front().second.current_step.has_value());

  // The backup holds what the inactive slot held before the run.
  const fs::path backup_dir = *e2e_->state()->lock_work_state().state.backup_dir;
  EXPECT_EQ(taken(file_b2sum(backup_dir / "root_b.img")), *original_slot);

  // The composed slot is the release's: the tablet now runs it, with the release's environment.
  auto env = e2e_->bench().run_on_tablet("cat /etc/verdane/device.env");
  ASSERT_TRUE(env.ok());
  EXPECT_NE(env->stdout_text.find("VERDANE_RELEASE_ID='" + e2e_->release().id + "'\n"),
            std::string::npos);

  // The slot tool was asked once, to select slot b, with the phrase naming the switch.
  const std::string slot_log = file_text(e2e_->bench().dir() / "state" / "slotctl.log");
  EXPECT_EQ(slot_log, "select\tferrari:a->b\n");

  // Progress: every step reported done in order; the overall fraction never falls and ends at 1.
  const auto progress = e2e_->progress();
  ASSERT_FALSE(progress.empty());
  std::vector<std::uint64_t> done;
  double last = 0;
  for (const auto& event : progress) {
    EXPECT_GE(event.overall_fraction, last) << event.title << " (" << event.state << ")";
    last = std::max(last, event.overall_fraction);
    if (event.state == "done") done.push_back(event.index);
  }
  EXPECT_EQ(progress.back().overall_fraction, 1.0);
  EXPECT_EQ(progress.back().completed_steps, step_count);
  std::vector<std::uint64_t> expected(step_count);
  for (std::size_t i = 0; i < step_count; ++i) expected[i] = i;
  EXPECT_EQ(done, expected);

  // The milestones, once each and in order, as the usage endpoint received them.
  EXPECT_EQ(usage_events(6), (std::vector<std::string>{
                                 "installation_started", "build_downloaded", "build_installed",
                                 "slot_switched", "android_launched", "installation_succeeded"}));

  // The password is in no file the run left: state, logs, downloads and backup.
  EXPECT_TRUE(
      files_holding(e2e_->state()->state_dir.parent_path(), e2e_->bench().password()).empty());
  EXPECT_TRUE(files_holding(e2e_->chosen_folder(), e2e_->bench().password()).empty());
}

TEST_F(InstallE2e, AWrongConfirmationIsRefusedAtTheFirstDeviceWriteWithTheTabletUnchanged) {
  auto plan = e2e_->prepare_install();
  ASSERT_TRUE(plan.ok()) << plan.error().joined();
  // The first step whose transport writes to the tablet is where the confirmation is checked.
  std::optional<std::string> first_write;
  std::size_t first_write_index = 0;
  {
    auto locked = e2e_->state()->lock_work_state();
    const auto& steps = locked.state.prepared_plan->plan.steps;
    for (std::size_t i = 0; i < steps.size() && !first_write; ++i) {
      auto transport = core::render_step_transport(steps[i], locked.state.facts->lpgpr_dir);
      if (transport && runtime::step_writes_device(*transport)) {
        first_write = steps[i].title();
        first_write_index = i;
      }
    }
  }
  ASSERT_TRUE(first_write.has_value());
  auto before = flushed_image_fingerprints(e2e_->bench());
  ASSERT_TRUE(before.ok()) << before.error().joined();

  std::string wrong = (*plan)["confirmation"];
  wrong.back() = wrong.back() == 'b' ? 'a' : 'b';
  auto answer = e2e_->run_plan(wrong);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "The confirmation text did not match. No changes were made.");
  EXPECT_NE(failure_chain().find("refusing to run '" + *first_write +
                                 "': the confirmation does not match this tablet and slot"),
            std::string::npos)
      << failure_chain();
  // The steps before it ran; none after it.
  for (const auto& event : e2e_->progress()) EXPECT_LE(event.index, first_write_index);

  auto after = flushed_image_fingerprints(e2e_->bench());
  ASSERT_TRUE(after.ok()) << after.error().joined();
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(e2e_->bench().running_slot(), 'a');
  // Nothing was counted as an installation, and nothing holds up the next one.
  EXPECT_TRUE(e2e_->catalog().usage_events().empty());
  // A refused write leaves the journal as last written, running.
  expect_no_root_write_recorded(core::JournalStatus::Running);
}

TEST_F(InstallE2e, ADownloadDroppedMidBodyIsResumedFromWhereItStopped) {
  const core::Artifact& payload = e2e_->release().host_payload;
  const std::string path = catalog_bench::served_path(payload);
  const std::string file = e2e_->catalog().served_files().at(path);
  const std::size_t half = payload.size_bytes / 2;
  testing::ScriptedResponse served{
      .headers = {{"ETag", catalog_bench::CatalogBench::etag_of(payload)}},
      .honour_ranges = true,
      .body_file = file};
  testing::ScriptedResponse dropped = served;
  dropped.drop_after_body_bytes = half;
  e2e_->catalog().server().route_sequence(path, {dropped, served});
  // The run then ends at the last download, before the tablet's slots are touched.
  const std::string slot_tool = catalog_bench::served_path(e2e_->release().slotctl);
  e2e_->catalog().server().route(slot_tool, {.status = 404, .reason = "Not Found"});

  auto plan = e2e_->prepare_install();
  ASSERT_TRUE(plan.ok()) << plan.error().joined();
  auto answer = e2e_->run_plan((*plan)["confirmation"]);
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(failure_chain().find("Download slot tool"), std::string::npos) << failure_chain();

  std::vector<testing::RecordedRequest> asked;
  for (const auto& request : e2e_->catalog().server().requests()) {
    if (request.target == path) asked.push_back(request);
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].headers.count("range"), 0u);
  // The second request asks for the rest, on the condition that the file is the same.
  ASSERT_EQ(asked[1].headers.count("range"), 1u);
  const std::string range = asked[1].headers.at("range");
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  const std::uint64_t offset = std::stoull(range.substr(6));
  EXPECT_GT(offset, 0u);
  EXPECT_LE(offset, half);
  EXPECT_EQ(range, "bytes=" + std::to_string(offset) + "-");
  EXPECT_EQ(asked[1].headers["if-range"], catalog_bench::CatalogBench::etag_of(payload));

  // The resumed file is the artifact, whole.
  const fs::path downloads = *e2e_->state()->lock_work_state().state.downloads_dir;
  std::optional<fs::path> kept;
  for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
    if (entry.is_regular_file() && fs::file_size(entry.path()) == payload.size_bytes &&
        runtime::sha256_hex(file_text(entry.path())) == payload.sha256) {
      kept = entry.path();
    }
  }
  EXPECT_TRUE(kept.has_value());
  // The four downloads before the slot tool's completed; the run stopped at the slot tool.
  std::vector<std::string> done;
  for (const auto& event : e2e_->progress()) {
    if (event.state == "done") done.push_back(event.title);
  }
  EXPECT_NE(std::find(done.begin(), done.end(), "Download host payload"), done.end());
  EXPECT_EQ(std::find(done.begin(), done.end(), "Download slot tool"), done.end());
  expect_no_root_write_recorded(core::JournalStatus::Failed);
}

class InstallE2eFallback : public InstallE2e {
 protected:
  tablet_bench::FirstBoot first_boot() const override {
    return tablet_bench::FirstBoot::falls_back_to_stock;
  }
};

TEST_F(InstallE2eFallback, AFirstBootThatFallsBackToStockIsReportedAsAFailedInstall) {
  auto plan = e2e_->prepare_install();
  ASSERT_TRUE(plan.ok()) << plan.error().joined();
  auto answer = e2e_->run_plan((*plan)["confirmation"]);
  ASSERT_FALSE(answer.ok) << answer.text;
  // The page's sentence for an error no row names; the log carries the fall back itself.
  EXPECT_EQ(answer.text, runtime::explain_operation_error(Error(
                             "the tablet came back on slot a instead of slot b. It fell back to "
                             "the stock system; Android did not take.")));
  EXPECT_NE(failure_chain().find("Make Android slot b the default and boot it"), std::string::npos)
      << failure_chain();
  EXPECT_NE(failure_chain().find("the tablet came back on slot a instead of slot b. It fell back "
                                 "to the stock system; Android did not take."),
            std::string::npos)
      << failure_chain();
  EXPECT_EQ(e2e_->bench().running_slot(), 'a');

  // The journal records the failed run at the boot step. The boot step never completed, so
  // neither the slot switch nor the launch was counted; the installation counts as failed.
  const auto journal = journals();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal.front().second.status, core::JournalStatus::Failed);
  EXPECT_EQ(journal.front().second.current_title,
            std::optional<std::string>("Make Android slot b the default and boot it"));
  EXPECT_EQ(usage_events(4), (std::vector<std::string>{"installation_started", "build_downloaded",
                                                       "build_installed", "installation_failed"}));
  // The boot loader counted the failed attempt over the one the boot transaction armed.
  EXPECT_EQ(file_text(e2e_->bench().boot_state_dir() / "rootb_errcnt"), "3\n");
  // The session and facts stay for the recovery review.
  auto locked = e2e_->state()->lock_work_state();
  EXPECT_TRUE(locked.state.tablet_session.has_value());
  EXPECT_TRUE(locked.state.facts.has_value());
}

}  // namespace
}  // namespace vd::app::e2e
