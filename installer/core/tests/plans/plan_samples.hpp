#pragma once

// A tablet that passes every preflight gate for the sample release, for the plan builders' tests.

#include <string>

#include "catalog/catalog_test_support.hpp"
#include "facts/fact_samples.hpp"
#include "facts/runtime_commands.hpp"

namespace vd::core::samples {

// The sample release for ferrari tablets on stock 3.28.0.172.
inline Release ferrari_release() { return testing::sample_release(); }

// A clean, unlocked Paper Pro on the release's stock, running slot a with slot b free, every
// stock update guard in place and room for the release.
inline DeviceFacts clean_ferrari_facts() {
  DeviceFacts f = ferrari_facts();
  const Release r = ferrari_release();
  f.os_version = r.requires_base_os;
  f.kernel_release = r.requires_kernel_release;
  f.quill_library_sha256 = r.requires_quill_sha256;
  f.root_source = "/dev/mmcblk0p2";
  f.root_read_only = true;
  f.running_slot = Slot::A;
  f.selected_slot = Slot::A;
  f.root_a_errors = 0;
  f.root_b_errors = 0;
  f.swu_status = 0;
  f.swu_applied = 0;
  f.root_a_bytes = 3'999'989'760;
  f.root_b_bytes = 3'999'989'760;
  f.root_a_mounted = true;
  f.root_b_mounted = false;
  f.home_free_bytes = 32'000'000'000;
  f.updater_runtime_masked = true;
  f.auto_update_enabled = false;
  f.runtime_commands.assign(AUDITED_RUNTIME_COMMANDS.begin(), AUDITED_RUNTIME_COMMANDS.end());
  return f;
}

}  // namespace vd::core::samples
