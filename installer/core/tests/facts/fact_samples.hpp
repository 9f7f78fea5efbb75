#pragma once

#include "facts/device_facts.hpp"
#include "facts/runtime_commands.hpp"

namespace vd::core::samples {

// A stock Paper Pro running from slot b with no Android on slot a.
inline DeviceFacts ferrari_facts() {
  DeviceFacts f;
  f.model = "reMarkable Ferrari";
  f.compatible = "remarkable,ferrarifsl,imx8mm";
  f.os_version = "3.20.0.92";
  f.kernel_release = "6.1.55-rm";
  f.quill_library_sha256 = "5f0e3cd1c38a7e7d2b1d2a2e5e4c7f3b9a1e8d6c4b2a0f9e8d7c6b5a4f3e2d1c";
  f.root_source = "/dev/mmcblk0p3";
  f.root_read_only = false;
  f.mmc_device = "/dev/mmcblk0";
  f.serial_hash = "9b74c9897bac770ffc029102a200c5de7f3d1e2b4a5c6d8e9f0a1b2c3d4e5f60";
  f.running_slot = Slot::B;
  f.selected_slot = Slot::B;
  f.root_a_errors = 0;
  f.root_b_errors = 1;
  f.swu_status = 0;
  f.swu_applied = 1;
  f.boot_flow = "regular";
  f.secure_boot_unlocked = true;
  f.battery_percent = 80;
  f.battery_charging = true;
  f.home_free_bytes = 1073741824;
  f.root_a_bytes = 3500000000;
  f.root_b_bytes = 3500000256;
  f.root_a_mounted = false;
  f.root_b_mounted = true;
  f.updater_runtime_masked = false;
  f.android_running = false;
  f.auto_update_enabled = true;
  f.xovi_autostart_present = false;
  f.xovi_kill_switch = false;
  f.runtime_commands = {"awk", "cat", "dd"};
  f.lpgpr_dir = "/sys/devices/platform/lpgpr";
  return f;
}

// A Paper Pro Move running stock from slot a with an Android installation on slot b.
inline DeviceFacts chiappa_with_android_facts() {
  DeviceFacts f = ferrari_facts();
  f.model = "reMarkable Chiappa";
  f.compatible = "remarkable,chiappafsl,imx93";
  f.root_source = "/dev/mmcblk0p2";
  f.running_slot = Slot::A;
  f.selected_slot = Slot::A;
  f.root_a_mounted = true;
  f.root_b_mounted = false;
  f.reusable_android_data_channel = "stable";
  f.reusable_android_data_bytes = 4294967296;
  f.inactive_android_present = true;
  f.inactive_android_os_version = "3.20.0.92";
  f.inactive_android_quill_sha256 = f.quill_library_sha256;
  f.inactive_android_runtime_channel = "stable";
  f.inactive_android_release_id = "android-15-r3";
  f.inactive_android_stock_slot = Slot::A;
  f.inactive_android_slot = Slot::B;
  f.inactive_android_device_family = "chiappa";
  return f;
}

// A Paper Pro on stock 3.28.0.172 (kernel 6.1.55-imx, display library digest of 'a's) from slot
// a, clean for every preflight gate against a release with those pins and enough free space.
inline DeviceFacts clean_paper_pro_facts() {
  DeviceFacts f;
  f.model = "reMarkable Ferrari";
  f.compatible = "remarkable,ferrarifsl,imx8mm";
  f.os_version = "3.28.0.172";
  f.kernel_release = "6.1.55-imx";
  f.quill_library_sha256 = std::string(64, 'a');
  f.root_source = "/dev/mmcblk0p2";
  f.root_read_only = true;
  f.mmc_device = "/dev/mmcblk0";
  f.serial_hash = "9b74c9897bac770ffc029102a200c5de7f3d1e2b4a5c6d8e9f0a1b2c3d4e5f60";
  f.running_slot = Slot::A;
  f.selected_slot = Slot::A;
  f.boot_flow = "regular";
  f.secure_boot_unlocked = true;
  f.battery_percent = 80;
  f.battery_charging = false;
  f.home_free_bytes = 20'000'000'000;
  f.root_a_bytes = 4'000'000'000;
  f.root_b_bytes = 4'000'000'000;
  f.updater_runtime_masked = true;
  f.runtime_commands.assign(AUDITED_RUNTIME_COMMANDS.begin(), AUDITED_RUNTIME_COMMANDS.end());
  f.lpgpr_dir = "/sys/devices/platform/lpgpr";
  return f;
}

}  // namespace vd::core::samples
