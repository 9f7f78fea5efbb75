/*
 * Checks how an installation run gets its folders: which layout is made under the picked folder,
 * how a free run name is found, and which places are refused. Most tests prepare a folder tree,
 * call prepare_installation_workspace with a label and a fixed clock, and compare either the
 * returned paths or the full error chain. Refusals are matched by their exact text, so rewording a
 * message breaks them. Tests that need special drives mount them in a private namespace and skip
 * without root, while the last one checks the drive rule directly on file system numbers.
 */
#include "host/workspace.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "platform/workspace.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;

// A fresh folder in the working folder (the build tree, on a fixed disk), removed when dropped;
// the system's temporary folder may be memory-backed, which the workspace refuses.
class LocalDir {
 public:
  // Two random numbers go into the name because create_directories accepts a folder that already
  // exists, so a clash would pass unnoticed and mix two tests.
  LocalDir() {
    std::random_device rd;
    path_ = fs::absolute(fs::current_path() /
                         ("vd-workspace-test-" + std::to_string(rd()) + std::to_string(rd())));
    fs::create_directories(path_);
  }
  // Uses the error-code form because an exception leaving a destructor would end the program. A
  // folder that can't be removed is left behind without failing the test.
  ~LocalDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// lstat looks at the entry itself, so a link is not mistaken for the folder behind it. The mask
// keeps the set-id and sticky bits too, so comparing with 0700 also demands that those are clear.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A failed lstat is reported by the EXPECT; the returned value can't show it, since the zeroed
// struct reads as user 0, which is root.
uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Differs from the labels the tests pass in, so a run name taken from the clock can be told apart.
std::uint64_t fixed_clock() { return 1700000000999; }

TEST(InstallationWorkspace, CreatesTheProtectedLayoutUnderANewFolder) {
  LocalDir dir;
  // Neither of these two folders exists yet, so the picked path itself has to be created as well.
  const fs::path picked = dir / "picked" / "backups";
  auto ws = prepare_installation_workspace(picked, "1700000000123-4242", fixed_clock);
  ASSERT_TRUE(ws.ok()) << ws.error().joined();
  const fs::path root = fs::canonical(picked);
  EXPECT_EQ(ws->downloads_dir, root / "Verdane" / "downloads");
  EXPECT_EQ(ws->run_dir, root / "Verdane" / "runs" / "install-1700000000123-4242");
  EXPECT_EQ(ws->backup_dir, ws->run_dir / "backup");
  EXPECT_EQ(ws->logs_dir, ws->run_dir / "logs");
  // The backup and log folders are returned as paths but not created, so whoever uses them first
  // has to make them.
  EXPECT_FALSE(fs::exists(ws->backup_dir));
  EXPECT_FALSE(fs::exists(ws->logs_dir));
  // Each folder the product owns must be private to the current user. The picked folder is left
  // out of this list because it belongs to the user's own tree.
  for (const fs::path& folder :
       {root / "Verdane", root / "Verdane" / "runs", ws->downloads_dir, ws->run_dir}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(owner_of(folder), ::geteuid()) << folder;
  }
}

TEST(InstallationWorkspace, ClashTakesTheNextNumberAndNeverReusesAName) {
  LocalDir dir;
  auto first = prepare_installation_workspace(dir.path(), "run", fixed_clock);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  // Anything holding a name takes it, a plain file too.
  vd::testing::write_file(first->run_dir.parent_path() / "install-run-1", "");
  // The first run holds "install-run" and the plain file holds "install-run-1", so this one must
  // get "install-run-2". Downloads are shared between runs and get no number.
  auto second = prepare_installation_workspace(dir.path(), "run", fixed_clock);
  ASSERT_TRUE(second.ok()) << second.error().joined();
  EXPECT_EQ(first->run_dir.filename(), "install-run");
  EXPECT_EQ(second->run_dir.filename(), "install-run-2");
  EXPECT_EQ(first->downloads_dir, second->downloads_dir);
}

TEST(InstallationWorkspace, EveryNumberTakenFails) {
  LocalDir dir;
  const fs::path runs = fs::canonical(dir.path()) / "Verdane" / "runs";
  fs::create_directories(runs / "install-x");
  // Together with the plain name this takes 10,000 names. The search has to end with an error
  // after 9999 instead of going on to a longer number.
  for (int n = 1; n <= 9999; ++n) fs::create_directory(runs / ("install-x-" + std::to_string(n)));
  auto ws = prepare_installation_workspace(dir.path(), "x", fixed_clock);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().chain(),
            (std::vector<std::string>{"could not allocate a unique installation run folder"}));
}

TEST(InstallationWorkspace, SymbolicLinkAnywhereOnThePathIsRefused) {
  struct Case {
    std::string link;    // made a link to a real folder elsewhere
    std::string picked;  // relative to the test folder
  };
  const Case cases[] = {
      {"outer", "outer/inner/backups"},  // high on the picked path
      {"outer/inner", "outer/inner"},    // the picked folder itself
      {"p/Verdane", "p"},                // the product folder
      {"p/Verdane/runs", "p"},
      {"p/Verdane/downloads", "p"},
  };
  for (const Case& c : cases) {
    LocalDir dir;
    // Resolved first, so that a link somewhere above the build tree can't cause the refusal and
    // the path in the message matches exactly.
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "elsewhere");
    // The parents are made as real folders, which leaves one link on the path in each case.
    fs::create_directories((base / c.link).parent_path());
    fs::create_directory_symlink(base / "elsewhere", base / c.link);
    auto ws = prepare_installation_workspace(base / c.picked, "label", fixed_clock);
    ASSERT_FALSE(ws.ok()) << c.link;
    // The message names the link, not the picked path: picking outer/inner/backups reports outer.
    EXPECT_EQ(ws.error().chain(),
              (std::vector<std::string>{"installation workspace contains a symbolic link: " +
                                        (base / c.link).string()}))
        << c.link;
    // No run folder was made, through the link or beside it.
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      // The iterator does not follow folder links by default, but the link's target lies under
      // base too, so it is searched directly.
      EXPECT_NE(entry.path().filename(), "install-label") << c.link;
    }
    // With outer/inner picked, following the link would have put the product folder straight into
    // elsewhere.
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "Verdane")) << c.link;
  }
}

TEST(InstallationWorkspace, RelativePathsAreRefused) {
  // The empty path counts as relative and gets the same answer as the other two.
  for (const char* picked : {"backups", "./backups", ""}) {
    auto ws = prepare_installation_workspace(picked, "label", fixed_clock);
    ASSERT_FALSE(ws.ok()) << picked;
    EXPECT_EQ(ws.error().chain(),
              (std::vector<std::string>{"installation workspace must be an absolute path"}));
  }
}

TEST(InstallationWorkspace, DownloadsEntryThatIsAFileCannotBeCreated) {
  LocalDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "Verdane");
  // A plain file stands where the downloads folder belongs, so the failure comes from creating
  // that folder, and the chain holds the message plus its cause.
  vd::testing::write_file(base / "Verdane" / "downloads", "not a folder");
  auto ws = prepare_installation_workspace(base, "label", fixed_clock);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "cannot create " + (base / "Verdane" / "downloads").string());
  EXPECT_EQ(ws.error().chain().size(), 2u);
}

TEST(InstallationWorkspace, LabelKeepsOnlySafeCharactersOrFallsBackToTheClock) {
  EXPECT_EQ(sanitize_run_label("1700000000123-4242-1"), "1700000000123-4242-1");
  // Letters, digits and hyphens stay; everything else is dropped without a substitute, including
  // both bytes of the accented letter. "../.." therefore becomes empty and can't lead out of the
  // runs folder.
  EXPECT_EQ(sanitize_run_label("a b/c_d.e\xC3\xA9-Z9"), "abcde-Z9");
  EXPECT_EQ(sanitize_run_label("../.."), "");
  LocalDir dir;
  // Each character of this label is dropped, so the clock value takes its place in the folder
  // name.
  auto ws = prepare_installation_workspace(dir.path(), "/_. \xC3\xA9", fixed_clock);
  ASSERT_TRUE(ws.ok()) << ws.error().joined();
  EXPECT_EQ(ws->run_dir.filename(), "install-1700000000999");
}

TEST(InstallationWorkspace, ExistingFoldersAreProtectedAgain) {
  LocalDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "Verdane" / "downloads");
  ::chmod((base / "Verdane").c_str(), 0777);
  ::chmod((base / "Verdane" / "downloads").c_str(), 0755);
  // Handing a folder to another user needs root. In other runs the owner check below holds from
  // the start, and the mode checks do the work.
  if (vd::testing::running_as_root()) {
    ASSERT_EQ(::chown((base / "Verdane" / "downloads").c_str(), 54321, 54321), 0);
  }
  auto ws = prepare_installation_workspace(base, "label", fixed_clock);
  ASSERT_TRUE(ws.ok()) << ws.error().joined();
  // Both starting modes, 0777 and 0755, must be narrowed; accepting an existing folder as it
  // stands would leave it open to other users.
  EXPECT_EQ(mode_of(base / "Verdane"), 0700u);
  EXPECT_EQ(mode_of(ws->downloads_dir), 0700u);
  EXPECT_EQ(owner_of(ws->downloads_dir), ::geteuid());
}

// A POSIX ACL in its extended-attribute form: the owner, one more user, the group, the mask and
// others.
std::string acl_granting_user(std::uint32_t uid) {
  // Two 16-bit fields and one 32-bit field fill 8 bytes without padding, so the array can be
  // copied out as it lies in memory. The attribute format is little-endian, which this copy
  // matches on little-endian machines.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  // The kernel wants the entries in this order, and a mask as soon as a further user is named. The
  // all-ones id marks entries that carry no user. With the 4-byte version the value is 4 + 5 * 8 =
  // 44 bytes long.
  const Entry entries[] = {{0x01, 7, 0xFFFFFFFF},
                           {0x02, 7, uid},
                           {0x04, 5, 0xFFFFFFFF},
                           {0x10, 7, 0xFFFFFFFF},
                           {0x20, 0, 0xFFFFFFFF}};
  std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
  blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return blob;
}

TEST(InstallationWorkspace, InheritedAndExtraAccessEntriesAreRemoved) {
  LocalDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path downloads = base / "Verdane" / "downloads";
  fs::create_directories(downloads);
  const std::string acl = acl_granting_user(54321);
  // The access list governs the folder itself, while the default list is passed on to whatever is
  // created inside it, so both have to go.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::setxattr(downloads.c_str(), name, acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "the test folder's file system keeps no POSIX ACLs";
    }
  }
  auto ws = prepare_installation_workspace(base, "label", fixed_clock);
  ASSERT_TRUE(ws.ok()) << ws.error().joined();
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // A size of 0 asks for the length alone. ENODATA means that the attribute is absent, which
    // tells real removal from some other failure of the call.
    EXPECT_EQ(::getxattr(downloads.c_str(), name, nullptr, 0), -1) << name;
    EXPECT_EQ(errno, ENODATA) << name;
  }
  EXPECT_EQ(mode_of(downloads), 0700u);
}

TEST(InstallationWorkspace, KernelPseudoFileSystemIsRefused) {
  // The kernel's own tree gets a different message from a memory-backed folder, so the two
  // refusals can't be mixed up.
  auto ws = prepare_installation_workspace("/proc", "label", fixed_clock);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().chain(),
            (std::vector<std::string>{"network and device paths cannot hold installation files"}));
}

TEST(InstallationWorkspace, MemoryBackedFolderIsRefused) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  LocalDir dir;
  const fs::path mount_point = fs::canonical(dir.path());
  std::string report = vd::testing::in_private_mount_namespace([&] {
    // The mount is made after the path was resolved and is seen in this namespace alone. The
    // picked folder below it does not exist yet.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
      return std::string("tmpfs mount failed");
    auto ws = prepare_installation_workspace(mount_point / "picked", "label", fixed_clock);
    std::string out = ws.ok() ? "accepted" : ws.error().joined();
    ::umount(mount_point.c_str());
    return out;
  });
  EXPECT_EQ(report, "installation files require a fixed local drive");
}

TEST(InstallationWorkspace, FolderOnARemovableDeviceIsRefused) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  LocalDir dir;
  const fs::path base = fs::canonical(dir.path());
  // Without such a flag file there is nothing to bind over, for example when the folder is not on
  // a block device.
  auto flag = platform::removable_flag_file(base);
  if (!flag) GTEST_SKIP() << "the test folder is not on a block device with a removable flag";
  // Has the same form as the sysfs attribute it will cover, where 1 means removable. It must exist
  // before the bind, which needs a source file.
  vd::testing::write_file(base / "removable", "1\n");
  std::string report = vd::testing::in_private_mount_namespace([&] {
    // Bind over the sysfs attribute so that only this namespace sees the disk as removable.
    if (::mount((base / "removable").c_str(), flag->c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind over the removable flag failed");
    auto ws = prepare_installation_workspace(base / "picked", "label", fixed_clock);
    std::string out = ws.ok() ? "accepted" : ws.error().joined();
    ::umount(flag->c_str());
    return out;
  });
  EXPECT_EQ(report, "installation files require a fixed local drive");
}

TEST(WorkspaceVolumeRule, FileSystemTypeAndRemovableFlagDecide) {
  using platform::WorkspaceVolume;
  // Checks the decision without mounting anything, so it also runs without root and covers drives
  // the test machine doesn't have.
  struct Case {
    unsigned long type;
    bool removable;
    WorkspaceVolume expected;
  };
  constexpr unsigned long kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kFuse = 0x65735546;
  // The two ext4 rows differ in the flag alone, which turns a fixed drive into OtherDrive.
  // OtherDrive leads to the "fixed local drive" message and NetworkOrDevice to the one about
  // network and device paths, as the tmpfs and /proc tests show.
  const Case cases[] = {
      {EXT4_SUPER_MAGIC, false, WorkspaceVolume::FixedLocalDrive},
      {BTRFS_SUPER_MAGIC, false, WorkspaceVolume::FixedLocalDrive},
      {XFS_SUPER_MAGIC, false, WorkspaceVolume::FixedLocalDrive},
      {OVERLAYFS_SUPER_MAGIC, false, WorkspaceVolume::FixedLocalDrive},
      {EXT4_SUPER_MAGIC, true, WorkspaceVolume::OtherDrive},
      {MSDOS_SUPER_MAGIC, true, WorkspaceVolume::OtherDrive},
      {TMPFS_MAGIC, false, WorkspaceVolume::OtherDrive},
      {RAMFS_MAGIC, false, WorkspaceVolume::OtherDrive},
      {ISOFS_SUPER_MAGIC, false, WorkspaceVolume::OtherDrive},
      {kFuse, false, WorkspaceVolume::OtherDrive},
      {NFS_SUPER_MAGIC, false, WorkspaceVolume::NetworkOrDevice},
      {SMB_SUPER_MAGIC, false, WorkspaceVolume::NetworkOrDevice},
      {kCifs, false, WorkspaceVolume::NetworkOrDevice},
      {kSmb2, false, WorkspaceVolume::NetworkOrDevice},
      {V9FS_MAGIC, false, WorkspaceVolume::NetworkOrDevice},
      {PROC_SUPER_MAGIC, false, WorkspaceVolume::NetworkOrDevice},
      {SYSFS_MAGIC, false, WorkspaceVolume::NetworkOrDevice},
      {DEVPTS_SUPER_MAGIC, false, WorkspaceVolume::NetworkOrDevice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::classify_file_system(c.type, c.removable), c.expected)
        << std::hex << c.type << " removable " << c.removable;
  }
}

}  // namespace
}  // namespace vd::runtime
