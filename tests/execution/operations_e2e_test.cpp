// The operations after an installation, each from the state the one before it left, through the
// page's commands on the full-size tablet bench and checked on the bench's disks: the return to
// stock, the offline boot of the installed Android and the uninstall; and, on a tablet whose stock
// is older than the catalog's, the stock-update preparation. (The restore from a backup follows a
// killed installation, in killed_install_e2e_test.cpp.)

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/reboot_access.hpp"
#include "execution/transaction_journal.hpp"
#include "install_e2e.hpp"

namespace vd::app::e2e {
namespace {

const char* const kUpdaterUnits[] = {"update-engine.service", "swupdate.service", "swupdate.socket",
                                     "rm-apply-ota.service"};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class OperationsE2e : public ::testing::Test {
 protected:
  void start(const std::function<void(tablet_bench::Scenario&)>& adjust) {
    auto started = InstallBench::start(adjust);
    ASSERT_TRUE(started.ok()) << started.error().joined();
    e2e_ = std::move(*started);
  }
  void TearDown() override {
    if (e2e_) {
      auto stopped = e2e_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  // A page call that must succeed; answers its JSON (null when it failed).
  json::Ordered answer_of(const std::string& command, json::Ordered args = json::Ordered::object(),
                          std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto answer = e2e_->call(command, std::move(args), limit);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text << "\n" << logged_failures();
    return answer.ok ? json::Ordered::parse(answer.text) : json::Ordered(nullptr);
  }
  json::Ordered run(const json::Ordered& plan) {
    auto answer = e2e_->run_plan(plan["confirmation"]);
    EXPECT_TRUE(answer.ok) << plan["kind"] << ": " << answer.text << "\n" << logged_failures();
    return answer.ok ? json::Ordered::parse(answer.text) : json::Ordered(nullptr);
  }
  // The failure events of the log, for a failure's message.
  std::string logged_failures() {
    std::string out;
    for (const auto& line : log_lines(*e2e_->state())) {
      const std::string event = line["event"];
      if (event.size() > 7 && event.substr(event.size() - 7) == "_failed") {
        out += json::compact(line["fields"]) + "\n";
      }
    }
    return out;
  }
  std::string tablet(const std::string& command) {
    auto done = e2e_->bench().run_on_tablet(command);
    EXPECT_TRUE(done.ok()) << command;
    return done.ok() ? done->stdout_text : std::string();
  }
  std::string boot_selection() {
    return file_text(e2e_->bench().sys_dir() / "class/block/mmcblk0/device/boot_part");
  }
  // Requests to the catalog's server other than usage counts.
  std::size_t catalog_fetches() {
    std::size_t count = 0;
    for (const auto& request : e2e_->catalog().server().requests()) {
      if (request.target.rfind(catalog_bench::kUsagePath, 0) != 0) ++count;
    }
    return count;
  }
  std::string slot_tool_log() { return file_text(e2e_->bench().dir() / "state" / "slotctl.log"); }
  // The updater units masked for the running boot, as the tablet's /run shows them.
  std::vector<std::string> runtime_masked_units() {
    std::vector<std::string> masked;
    for (const char* unit : kUpdaterUnits) {
      const std::string link =
          tablet("readlink /run/systemd/system/" + std::string(unit) + " || true");
      if (link == "/dev/null\n") masked.push_back(unit);
    }
    return masked;
  }
  // Back to stock slot a through the recovery road's return, as the page asks for it.
  void return_to_stock() {
    auto facts = answer_of("restart_stock_for_recovery");
    ASSERT_TRUE(facts.is_object());
    EXPECT_EQ(facts["running_slot"], "a");
    EXPECT_EQ(facts["android_running"], false);
    EXPECT_EQ(e2e_->bench().running_slot(), 'a');
    EXPECT_EQ(boot_selection(), "1\n");
    // It keeps its one-time access for the recovery that follows.
    EXPECT_EQ(temporary_keys(), 1u);
  }
  std::size_t temporary_keys() {
    return count_of(tablet("cat /home/root/.ssh/authorized_keys || true"),
                    std::string(runtime::kTemporaryKeyCommentPrefix));
  }

  std::unique_ptr<InstallBench> e2e_;
};

TEST_F(OperationsE2e, ReturnToStockBootAndUninstallFollowAnInstall) {
  TABLET_BENCH_REQUIRE_ROOT();
  start([](tablet_bench::Scenario& scenario) {
    scenario.first_boot = tablet_bench::FirstBoot::android_healthy;
  });
  auto& bench = e2e_->bench();
  const std::string settings_before = tablet("cat /home/root/.config/remarkable/xochitl.conf");

  auto install = e2e_->prepare_install();
  ASSERT_TRUE(install.ok()) << install.error().joined();
  auto installed = run(*install);
  ASSERT_EQ(installed["verifiedAndroidSlot"], "b");
  ASSERT_EQ(bench.running_slot(), 'b');

  // Android running: the return to stock selects slot a through the installed slot tool.
  return_to_stock();
  EXPECT_EQ(count_of(slot_tool_log(), "select\tferrari:b->a\n"), 1u) << slot_tool_log();

  // The offline boot of the Android the install left on slot b: no download, no rewrite of the
  // Android root; the tablet runs Android from slot b again.
  auto android_root = flushed_image_fingerprint(bench, 3);
  ASSERT_TRUE(android_root.ok()) << android_root.error().joined();
  const std::size_t fetched = catalog_fetches();
  auto boot = answer_of("build_boot_plan");
  ASSERT_EQ(boot["kind"], "boot_android") << boot;
  auto booted = run(boot);
  EXPECT_EQ(booted["verifiedAndroidSlot"], "b");
  EXPECT_TRUE(booted["warning"].is_null()) << booted;
  EXPECT_EQ(booted["facts"]["running_slot"], "b");
  EXPECT_EQ(booted["facts"]["android_running"], true);
  EXPECT_EQ(bench.running_slot(), 'b');
  EXPECT_EQ(boot_selection(), "2\n");
  EXPECT_EQ(count_of(slot_tool_log(), "select\tferrari:a->b\n"), 2u) << slot_tool_log();
  EXPECT_EQ(catalog_fetches(), fetched);
  return_to_stock();
  auto android_root_after = flushed_image_fingerprint(bench, 3);
  ASSERT_TRUE(android_root_after.ok()) << android_root_after.error().joined();
  EXPECT_EQ(*android_root_after, *android_root);

  // Uninstall with the app data: slot b becomes a byte copy of stock slot a, the runtime folder
  // goes and the stock update settings come back as they were before the install.
  auto uninstall = answer_of(
      "build_recovery_plan",
      {{"request",
        {{"reviewId", "e2e-uninstall-review"}, {"deleteAndroidData", true}, {"uninstall", true}}}});
  ASSERT_EQ(uninstall["kind"], "uninstall") << uninstall;
  EXPECT_EQ(json::Ordered::parse(e2e_->app().call("recovery_review_status").text)["status"],
            "succeeded");
  auto uninstalled = run(uninstall);
  EXPECT_TRUE(uninstalled["verifiedAndroidSlot"].is_null());
  EXPECT_TRUE(uninstalled["warning"].is_null()) << uninstalled;
  EXPECT_EQ(uninstalled["facts"]["inactive_android_present"], false);
  EXPECT_EQ(uninstalled["facts"]["running_slot"], "a");
  auto stock_root = flushed_image_b2sum(bench, 2);
  ASSERT_TRUE(stock_root.ok()) << stock_root.error().joined();
  EXPECT_EQ(taken(flushed_image_b2sum(bench, 3)), *stock_root);
  const std::string runtime_root =
      "/home/root/.local/share/verdane/" + e2e_->release().runtime_channel;
  EXPECT_EQ(tablet("[ -e " + runtime_root + " ] && echo present || echo gone"), "gone\n");
  EXPECT_EQ(tablet("cat /home/root/.config/remarkable/xochitl.conf"), settings_before);
  // The one-time access the return to stock left for the recovery is gone with the run.
  EXPECT_EQ(temporary_keys(), 0u);
  EXPECT_EQ(tablet("[ -e /home/root/.config/remarkable/xochitl.conf.pre-verdane ] && echo saved "
                   "|| echo none"),
            "none\n");

  // Every run's journal is complete: nothing is left for a recovery review.
  auto journals = runtime::read_transaction_journals(e2e_->state()->state_dir / "transactions");
  ASSERT_TRUE(journals.ok()) << journals.error().joined();
  EXPECT_EQ(journals->size(), 3u);
  for (const auto& [path, journal] : *journals) {
    EXPECT_EQ(journal.status, core::JournalStatus::Complete) << path;
  }
  EXPECT_TRUE(answer_of("pending_recovery").is_null());
}

TEST_F(OperationsE2e, StockUpdateIsPreparedWhenTheCatalogNeedsNewerStock) {
  TABLET_BENCH_REQUIRE_ROOT();
  // Stock older than the only release's, with the updater still masked for this boot as an
  // earlier stock preparation leaves it.
  const std::string older_stock = "3.20.0.92";
  start([&](tablet_bench::Scenario& scenario) { scenario.os_version = older_stock; });
  auto& bench = e2e_->bench();
  ASSERT_NE(e2e_->release().requires_base_os, older_stock);
  for (const char* unit : kUpdaterUnits) {
    tablet("mkdir -p /run/systemd/system && ln -sfn /dev/null /run/systemd/system/" +
           std::string(unit));
  }
  ASSERT_EQ(runtime_masked_units().size(), std::size(kUpdaterUnits));
  auto roots_before = flushed_image_fingerprints(bench);
  ASSERT_TRUE(roots_before.ok()) << roots_before.error().joined();

  ASSERT_TRUE(e2e_->connect().ok());
  ASSERT_TRUE(e2e_->load_releases().ok());
  auto report = e2e_->preflight();
  ASSERT_TRUE(report.ok()) << report.error().joined();
  EXPECT_EQ((*report)["base"]["kind"], "update_stock_first") << *report;
  EXPECT_EQ((*report)["base"]["needed_os"], e2e_->release().requires_base_os);

  auto plan = answer_of("build_update_plan");
  ASSERT_EQ(plan["kind"], "update_stock") << plan;
  EXPECT_EQ(plan["stock_update"]["required_os"], e2e_->release().requires_base_os);
  auto ran = run(plan);
  EXPECT_TRUE(ran["verifiedAndroidSlot"].is_null());
  EXPECT_TRUE(ran["warning"].is_null()) << ran;
  EXPECT_EQ(ran["facts"]["os_version"], older_stock);

  // The updater is unmasked, and nothing was written to a partition but the running boot's state.
  EXPECT_TRUE(runtime_masked_units().empty());
  bool unmasked = false;
  for (const auto& call : bench.calls()) {
    if (call.size() > 2 && call[0] == "systemctl" && call[1] == "unmask") unmasked = true;
  }
  EXPECT_TRUE(unmasked);
  auto roots_after = flushed_image_fingerprints(bench);
  ASSERT_TRUE(roots_after.ok()) << roots_after.error().joined();
  EXPECT_EQ((*roots_after)[1], (*roots_before)[1]);
  EXPECT_EQ((*roots_after)[2], (*roots_before)[2]);
  EXPECT_EQ(bench.running_slot(), 'a');
  EXPECT_EQ(boot_selection(), "1\n");
}

}  // namespace
}  // namespace vd::app::e2e
