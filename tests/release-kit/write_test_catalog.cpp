// Builds one release kit per tablet family under DIR and writes DIR/test-catalog.json, a release
// index whose releases are those kits made publishable: placeholder addresses on a host that never
// resolves, no local paths, the device environment and sizes the release rules ask for, and a
// corresponding-source file. The boot-profile generator then reads each kit's host payload.
//
//   vd-write-test-catalog DIR

#include <filesystem>
#include <fstream>
#include <iostream>

#include "catalog/release_rules.hpp"
#include "host/digest.hpp"
#include "release_kit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vd;

struct Family {
  const char* device;
  const char* id;
  const char* name;
  const char* channel;
  const char* base_os;
  std::vector<std::string> slot_masks;
};

core::Artifact placeholder(const std::string& id, const std::string& basename,
                           const core::Artifact& from) {
  return {"https://releases.invalid/offline-boot/" + id + "/" + basename, from.sha256,
          from.size_bytes, std::nullopt};
}

Result<core::Release> publishable_release(const fs::path& dir, const Family& family) {
  release_kit::KitOptions options;
  options.base_os = family.base_os;
  options.device_family = family.device;
  options.runtime_channel = family.channel;
  options.data_bytes = 8ull << 30;
  options.android_slot_masks = family.slot_masks;
  VD_TRY(release_kit::ReleaseKit kit, release_kit::build_release_kit(dir, options));
  core::Release r = kit.release;
  r.id = family.id;
  r.name = family.name;
  r.host_payload = placeholder(r.id, "host-payload.tar", r.host_payload);
  r.boot_writers = placeholder(r.id, "boot-writers.sha256", r.boot_writers);
  r.runtime_rootfs = placeholder(r.id, "redroid-rootfs.squashfs", r.runtime_rootfs);
  r.runtime_overlay = placeholder(r.id, "verdane-overlay.squashfs", r.runtime_overlay);
  r.slotctl = placeholder(r.id, "vd-slotctl", r.slotctl);
  const std::string source = "corresponding source of the test release " + r.id + "\n";
  std::ofstream(dir / "corresponding-source.txt", std::ios::binary) << source;
  r.corresponding_source =
      core::Artifact{"https://releases.invalid/offline-boot/" + r.id + "/corresponding-source.txt",
                     runtime::sha256_hex(source), source.size(), std::nullopt};
  // The kit's environment suits the tablet bench; these are the values the rules accept.
  r.device_env["VERDANE_VERSION"] = "13";
  r.device_env["VERDANE_SDK"] = "33";
  r.device_env["VERDANE_GPU_MODE"] = "auto";
  r.device_env["VERDANE_NETWORK"] = "192.168.250.0/24";
  r.device_env["VERDANE_HOST_ADDRESS"] = "192.168.250.1/24";
  r.device_env["VERDANE_GUEST_ADDRESS"] = "192.168.250.2/24";
  r.device_env["VERDANE_GATEWAY"] = "192.168.250.1";
  r.notes = "test release built from the release kit; never published";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vd-write-test-catalog DIR\n";
    return 1;
  }
  const fs::path dir = argv[1];
  const Family families[] = {
      {"ferrari",
       "android13-vrdn-bench-paper-pro",
       "Paper Pro — Android 13 (test)",
       "android13",
       "3.28.0.172",
       {}},
      {"chiappa",
       "android13-chiappa-vrdn-bench-paper-pro-move",
       "Paper Pro Move — Android 13 (test)",
       "android13-chiappa",
       "3.29.1.0",
       {"mdm-software-force-restart.service"}},
  };
  core::ReleaseIndex index{core::kReleaseIndexSchema, {}};
  for (const Family& family : families) {
    auto release = publishable_release(dir / family.device, family);
    if (!release.ok()) {
      std::cerr << "vd-write-test-catalog: " << release.error().joined() << "\n";
      return 1;
    }
    index.releases.push_back(std::move(*release));
  }
  const std::string text = core::serialize_release_index(index);
  // The catalog must pass the same rules as a downloaded one.
  if (auto reread = core::parse_release_index(text); !reread.ok()) {
    std::cerr << "vd-write-test-catalog: " << core::manifest_error_message(reread.error()) << "\n";
    return 1;
  }
  std::ofstream out(dir / "test-catalog.json", std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? 0 : 1;
}
