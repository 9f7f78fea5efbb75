// The kit's own promises: a GNU-format archive whose entries are all owned by root, with the modes
// and entry types a host payload may have, and manifests that match its members.
#include "release_kit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "host/digest.hpp"

namespace vd::release_kit {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tar headers store numbers as octal text, so "0000644" and a NUL gives 0644. An empty field or
// one with other characters gives all ones, which matches no owner or mode checked below.
std::uint64_t octal(const std::string& header, std::size_t offset, std::size_t width) {
  std::string field = header.substr(offset, width);
  field = field.substr(0, field.find('\0'));
  return field.find_first_not_of(" 01234567") == std::string::npos && !field.empty()
             ? std::stoull(field, nullptr, 8)
             : ~0ull;
}

class ReleaseKitTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vd-kit-test-" + std::to_string(::getpid()));
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ReleaseKitTest, PayloadIsARootOwnedGnuArchiveMatchingItsManifests) {
  KitOptions options;
  options.home_unlock = true;
  auto kit = build_release_kit(dir, options);
  ASSERT_TRUE(kit.ok()) << kit.error().message();
  const std::string archive = read_bytes(kit->host_payload.path);
  ASSERT_EQ(archive.size(), kit->host_payload.size_bytes);
  EXPECT_EQ(runtime::sha256_hex(archive), kit->host_payload.sha256);
  EXPECT_EQ(kit->release.host_payload.sha256, kit->host_payload.sha256);
  EXPECT_EQ(kit->release.host_payload.local_path, kit->host_payload.path.string());

  std::string files;
  std::set<std::string> names;
  std::size_t at = 0;
  // An archive is a row of 512-byte blocks, a header and then its data; an all-zero block marks
  // the end.
  while (at + 512 <= archive.size()) {
    const std::string header = archive.substr(at, 512);
    if (header == std::string(512, '\0')) break;
    // Magic and version are compared together. The explicit length 8 keeps the literal's final
    // NUL, without which the strings would differ in size.
    EXPECT_EQ(header.substr(257, 8), std::string("ustar  \0", 8));  // GNU format
    const char type = header[156];
    std::string name = header.substr(0, 100);
    name = name.substr(0, name.find('\0'));
    // Bytes 108 and 116 start the numeric user and group ids; 0 is root.
    EXPECT_EQ(octal(header, 108, 8), 0u) << name;
    EXPECT_EQ(octal(header, 116, 8), 0u) << name;
    const std::uint64_t mode = octal(header, 100, 8);
    const std::uint64_t size = octal(header, 124, 12);
    if (type == '5') {
      EXPECT_EQ(mode, 0755u) << name;
    } else {
      // This stops the walk at links, devices and long-name records, since the code below treats
      // what it gets as a regular file.
      ASSERT_TRUE(type == '0' || type == '\0') << name << " has type " << type;
      EXPECT_TRUE(mode == 0444 || mode == 0555 || mode == 0644 || mode == 0755) << name;
      // Members are stored with a leading "./", but manifest paths have none.
      std::string path = name.starts_with("./") ? name.substr(2) : name;
      files += runtime::sha256_hex(archive.substr(at + 512, size)) + "  " + path + "\n";
    }
    names.insert(name);
    // Data is padded to whole blocks: size 0 advances 512 bytes, size 1 advances 1024 and size 513
    // advances 1536.
    at += 512 + (size + 511) / 512 * 512;
  }
  for (const char* expected : {"./", "./usr/lib/verdane/oci/config.json", "./usr/sbin/vd-slotctl",
                               "./etc/systemd/system/xochitl.service.d/zz-vd-session.conf",
                               "./usr/lib/systemd/system/verdane-android.service",
                               "./usr/lib/systemd/system/verdane-home-unlock.service"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
  // Same lines, whatever the order.
  auto sorted = [](const std::string& text) {
    // A multiset keeps repeated lines, so a member listed twice on one side only still fails the
    // comparison.
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  EXPECT_EQ(sorted(files), sorted(kit->file_manifest));
  EXPECT_NE(kit->permission_manifest.find("755 d .\n"), std::string::npos);
  EXPECT_NE(kit->permission_manifest.find("644 f usr/lib/verdane/oci/config.json\n"),
            std::string::npos);
  // The placeholder is there once, in double quotes.
  const std::string config = read_bytes(dir / "payload-tree/usr/lib/verdane/oci/config.json");
  // Equal first and last positions mean at most one occurrence. Both searches also agree when
  // nothing is found, so the next check requires a match.
  EXPECT_EQ(config.find("\"@VD_BOOT_STATE_SYSFS_DIR@\""),
            config.rfind("\"@VD_BOOT_STATE_SYSFS_DIR@\""));
  EXPECT_NE(config.find("\"@VD_BOOT_STATE_SYSFS_DIR@\""), std::string::npos);
  // The slot tool inside the payload is the slot-tool artifact.
  EXPECT_NE(kit->file_manifest.find(kit->slotctl.sha256 + "  usr/sbin/vd-slotctl\n"),
            std::string::npos);
  EXPECT_NE(kit->runtime_rootfs.sha256, kit->runtime_overlay.sha256);
  EXPECT_EQ(kit->release.device_env.size(), 16u);
}

}  // namespace
}  // namespace vd::release_kit
