#pragma once

// What a bench tablet shows, as the facts record the inventory must read from it.

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "facts/device_facts.hpp"
#include "facts/runtime_commands.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd::bench_facts {

namespace fs = std::filesystem;
using core::DeviceFacts;
using core::Slot;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The audited commands the tablet offers: BusyBox applets (its shell runs them before PATH) and
// the programs the bench copies or stubs into the tablet root.
inline std::vector<std::string> audited_commands_on(const TabletBench& bench) {
  auto applets = bench.run_on_tablet("/bin/busybox --list");
  EXPECT_TRUE(applets.ok());
  const std::string list = "\n" + (applets.ok() ? applets->stdout_text : "") + "\n";
  std::vector<std::string> present;
  for (const std::string_view view : core::AUDITED_RUNTIME_COMMANDS) {
    const std::string name(view);
    bool found = list.find("\n" + name + "\n") != std::string::npos;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      std::error_code ec;
      // Stubs may be links into the tablet root: look at the entry itself.
      found = found || fs::exists(fs::symlink_status(bench.host_path(dir + name), ec));
    }
    if (found) present.push_back(name);
  }
  return present;
}

// The trust file, byte for byte, as the connect writes it for the tablet's address.
inline std::string trust_record(const std::string& fingerprint, const std::string& serial_hash) {
  return "{\n  \"schema\": 1,\n  \"host\": \"10.11.99.1\",\n  \"fingerprint\": \"" + fingerprint +
         "\",\n  \"device_serial_hash\": \"" + serial_hash + "\"\n}\n";
}

inline std::string kernel_release() {
  struct utsname u {};
  ::uname(&u);
  return u.release;
}

// What a bench tablet built from `s` shows, read back from the bench's own files where the value
// is the bench's choice.
inline DeviceFacts expected_facts(const TabletBench& bench, const Scenario& s) {
  DeviceFacts f;
  const bool move = s.model == tablet_bench::Model::paper_pro_move;
  const bool unknown = s.model == tablet_bench::Model::unknown;
  f.model = move ? "reMarkable Chiappa" : unknown ? "reMarkable Prototype" : "reMarkable Ferrari";
  f.compatible = move      ? "reMarkable,chiappafsl,imx93"
                 : unknown ? "reMarkable,prototypefsl,imx7d"
                           : "reMarkable,ferrarifsl,imx8mm";
  f.os_version = s.os_version;
  f.kernel_release = kernel_release();
  f.quill_library_sha256 = runtime::sha256_hex("display library of stock " + s.os_version + "\n");
  f.root_source = s.running_slot == 'a' ? "/dev/mmcblk0p2" : "/dev/mmcblk0p3";
  f.root_read_only = s.read_only_root;
  f.mmc_device = "/dev/mmcblk0";
  f.serial_hash =
      runtime::sha256_hex(file_text(bench.sys_dir() / "class/block/mmcblk0/device/cid"));
  f.running_slot = s.running_slot == 'a' ? Slot::A : Slot::B;
  f.selected_slot = s.selected_slot.value_or(s.running_slot) == 'a' ? Slot::A : Slot::B;
  f.swu_status = s.swu_status;
  f.swu_applied = s.swu_applied;
  f.boot_flow = s.boot_flow;
  f.secure_boot_unlocked = s.secure_boot == "unlocked";
  f.battery_percent = s.battery_percent;
  f.battery_charging = s.battery_status == "Charging" || s.battery_status == "Full";
  auto free = bench.run_on_tablet("stat -f -c '%a %S' /home");
  std::uint64_t blocks = 0, size = 0;
  if (free.ok()) std::istringstream(free->stdout_text) >> blocks >> size;
  f.home_free_bytes = blocks * size;
  f.root_a_bytes = s.root_partition_bytes;
  f.root_b_bytes = s.root_partition_bytes;
  f.root_a_mounted = s.running_slot == 'a';
  f.root_b_mounted = s.running_slot == 'b';
  f.auto_update_enabled = true;
  f.runtime_commands = audited_commands_on(bench);
  f.lpgpr_dir = "/sys/devices/platform/lpgpr";
  if (s.android_on_inactive) {
    f.inactive_android_present = true;
    f.inactive_android_os_version = s.os_version;
    f.inactive_android_quill_sha256 = f.quill_library_sha256;
    f.inactive_android_runtime_channel = "stable";
    f.inactive_android_release_id = "bench-android-1";
    f.inactive_android_stock_slot = f.running_slot;
    f.inactive_android_slot = f.running_slot == Slot::A ? Slot::B : Slot::A;
    f.inactive_android_device_family = move ? "chiappa" : unknown ? "prototype" : "ferrari";
  }
  return f;
}

}  // namespace vd::bench_facts
