// The embedded inventory script sent over SSH as "sh -s" to the simulated tablet, its output parsed
// and compared field by field with what the bench was set up to show.

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_facts.hpp"
#include "device/inventory_script.hpp"
#include "facts/device_facts.hpp"
#include "facts/device_identity.hpp"
#include "facts/inventory.hpp"
#include "facts/runtime_commands.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd {
namespace {

using bench_facts::expected_facts;
using bench_facts::file_text;

namespace fs = std::filesystem;
using core::DeviceFacts;
using core::Slot;
using tablet_bench::CommandResult;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

// The OpenSSH client in the bench's client namespace, pinned to the bench host key, with the
// script on standard input the way the installer sends it. The password goes through askpass.
CommandResult run_inventory(const TabletBench& bench) {
  const fs::path known = bench.dir() / "inventory-known-hosts";
  std::ofstream(known) << tablet_bench::kTabletAddress << " " << bench.host_public_key() << "\n";
  const fs::path askpass = bench.dir() / "inventory-askpass";
  std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$INVENTORY_TEST_SECRET\"\n";
  fs::permissions(askpass, fs::perms(0700));
  auto result = bench.run_client_command(
      {"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + known.string(), "-o",
       "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
       "ConnectTimeout=5", "-o", "NumberOfPasswordPrompts=1", "-o",
       "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
       std::string("root@") + tablet_bench::kTabletAddress, "sh -s"},
      std::string(runtime::INVENTORY_SCRIPT),
      {{"SSH_ASKPASS", askpass.string()},
       {"SSH_ASKPASS_REQUIRE", "force"},
       {"INVENTORY_TEST_SECRET", bench.password()}});
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().joined());
  return result.ok() ? *result : CommandResult{};
}

std::unique_ptr<TabletBench> start(Scenario scenario) {
  auto bench = TabletBench::start(std::move(scenario));
  if (!bench.ok()) {
    ADD_FAILURE() << bench.error().joined();
    return nullptr;
  }
  return std::move(*bench);
}

struct Case {
  const char* name;
  Scenario scenario;
  std::optional<std::string_view> family;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InventoryOnBench : public ::testing::TestWithParam<Case> {};

TEST_P(InventoryOnBench, ReadsWhatTheTabletWasSetUpToShow) {
  TABLET_BENCH_REQUIRE_ROOT();
  const Case& c = GetParam();
  auto bench = start(c.scenario);
  ASSERT_TRUE(bench);
  const CommandResult out = run_inventory(*bench);
  ASSERT_EQ(out.exit_status, 0) << out.stderr_text;
  auto facts = core::parse_inventory(out.stdout_text);
  ASSERT_TRUE(facts.ok()) << facts.error().joined() << "\n" << out.stdout_text;
  const json::Ordered got = core::device_facts_json_value(*facts);
  const json::Ordered want = core::device_facts_json_value(expected_facts(*bench, c.scenario));
  for (const auto& item : want.items()) {
    EXPECT_EQ(got.at(item.key()), item.value()) << "field " << item.key();
  }
  EXPECT_EQ(core::device_family(*facts), c.family);
  // The probe leaves neither a mount nor its folder behind.
  auto left = bench->run_on_tablet(
      "grep -c vd-installer-inactive-probe /proc/self/mountinfo; ls /tmp | grep -c vd-installer");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->stdout_text, "0\n0\n");
  EXPECT_TRUE(bench->stop().ok());
}

Scenario on_slot_b(Scenario s) {
  s.running_slot = 'b';
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, InventoryOnBench,
    ::testing::Values(Case{"paper_pro", Scenario::paper_pro(), "ferrari"},
                      Case{"paper_pro_move", Scenario::paper_pro_move(), "chiappa"},
                      Case{"unknown_model", Scenario::unknown_model(), std::nullopt},
                      Case{"android_on_inactive", Scenario::android_on_inactive_slot(), "ferrari"},
                      Case{"android_on_slot_a", on_slot_b(Scenario::android_on_inactive_slot()),
                           "ferrari"},
                      Case{"read_only", Scenario::read_only(), "ferrari"},
                      Case{"low_battery", Scenario::low_battery(), "ferrari"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(InventoryOnBenchFailures, BootStateFilesItCannotUse) {
  TABLET_BENCH_REQUIRE_ROOT();
  {
    // No running-slot file at all: the script stops before printing anything.
    auto bench = start(Scenario::missing_boot_state_file("root_part"));
    ASSERT_TRUE(bench);
    const CommandResult out = run_inventory(*bench);
    EXPECT_NE(out.exit_status, 0);
    EXPECT_EQ(out.stdout_text, "");
  }
  {
    // A running-slot file that names no slot: status 32 when the probe starts.
    auto bench = start(Scenario::paper_pro());
    ASSERT_TRUE(bench);
    ASSERT_TRUE(bench->run_on_tablet("echo x >/sys/devices/platform/lpgpr/root_part").ok());
    const CommandResult out = run_inventory(*bench);
    EXPECT_EQ(out.exit_status, 32) << out.stderr_text;
  }
  {
    // A missing error counter prints an empty value, which the parser refuses.
    auto bench = start(Scenario::missing_boot_state_file("roota_errcnt"));
    ASSERT_TRUE(bench);
    const CommandResult out = run_inventory(*bench);
    ASSERT_EQ(out.exit_status, 0) << out.stderr_text;
    auto facts = core::parse_inventory(out.stdout_text);
    ASSERT_FALSE(facts.ok());
    EXPECT_EQ(facts.error().joined(), "inventory field 'root_a_errors' is not a number");
  }
}

}  // namespace
}  // namespace vd
