/*
 * Checks how a picked folder becomes an installation workspace on Windows, first through tables
 * for the path helpers, then by preparing workspaces on real folders. The label and the clock are
 * passed in, so the names of run folders can be predicted. Helpers build junctions and symbolic
 * links and read access lists through direct Win32 calls, since the refusals and the protection
 * under test depend on exactly those. Where a system cannot make a kind of link or keep an access
 * list, the test concerned still checks what it can and skips only at the end.
 */
#include <gtest/gtest.h>
#include <windows.h>
// After <windows.h>, which they need.
#include <sddl.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/workspace.hpp"
#include "platform/files.hpp"
#include "platform/workspace.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using platform::path_text;
using platform::WorkspaceVolume;
using vd::testing::TempDir;

// A constant, so nothing depends on the time of day. The run folder names expected below come from
// the label, not from this value.
std::uint64_t fixed_clock() { return 1700000000999; }

TEST(WindowsWorkspacePaths, AbsoluteFormsAndThePlainDriveForm) {
  struct Absolute {
    const wchar_t* path;
    bool absolute;
  };
  // "C:x" depends on the current folder of drive C and "\x" on the current drive, so neither is
  // absolute. A forward slash after the drive is as good as a backslash.
  const Absolute absolute[] = {
      {L"C:\\x", true},
      {L"c:/x", true},
      {L"\\\\server\\share\\x", true},
      {L"\\\\?\\C:\\x", true},
      {L"\\\\.\\pipe", true},
      {L"C:x", false},
      {L"C:", false},
      {L"x", false},
      {L"\\x", false},
      {L"", false},
  };
  for (const Absolute& c : absolute) {
    EXPECT_EQ(platform::is_absolute_workspace_path(c.path), c.absolute) << path_text(c.path);
  }
  struct Plain {
    const wchar_t* canonical;
    const wchar_t* plain;
  };
  // Only the form with a drive letter loses its prefix; the UNC and Volume forms need theirs to
  // keep their meaning. "\\?\d:" also gains a backslash, because a bare "d:" would mean the
  // current folder on that drive.
  const Plain plain[] = {
      {L"\\\\?\\C:\\Users\\me\\Backups", L"C:\\Users\\me\\Backups"},
      {L"\\\\?\\d:", L"d:\\"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
       L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x"},
      {L"C:\\x", L"C:\\x"},
  };
  for (const Plain& c : plain) {
    EXPECT_EQ(platform::plain_drive_form(c.canonical).native(), c.plain) << path_text(c.canonical);
  }
  struct Split {
    const wchar_t* path;
    const wchar_t* root;
    const wchar_t* rest;
  };
  // In each row, root and rest joined together give back the path. The separator after the root
  // belongs to the root, and is absent if the path ends there, as in \\server\share.
  const Split split[] = {
      {L"C:\\a\\b", L"C:\\", L"a\\b"},
      {L"\\\\?\\C:\\a\\b", L"\\\\?\\C:\\", L"a\\b"},
      {L"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\", L"a"},
      {L"\\\\server\\share\\a\\b", L"\\\\server\\share\\", L"a\\b"},
      {L"\\\\server\\share", L"\\\\server\\share", L""},
      {L"\\a", L"\\", L"a"},
      {L"a\\b", L"", L"a\\b"},
  };
  for (const Split& c : split) {
    auto [root, rest] = platform::split_path_root(c.path);
    EXPECT_EQ(root.native(), c.root) << path_text(c.path);
    EXPECT_EQ(rest.native(), c.rest) << path_text(c.path);
  }
}

// A drive letter with nothing behind it, if there is one.
std::optional<wchar_t> unused_drive_letter() {
  const DWORD used = GetLogicalDrives();
  // Bit 0 of the mask is A:, so Z: is bit 25. The search stops at D:, so A:, B: and C: are never
  // offered.
  for (wchar_t letter = L'Z'; letter >= L'D'; --letter) {
    if (!(used & (1u << (letter - L'A')))) return letter;
  }
  return std::nullopt;
}

TEST(WindowsWorkspacePaths, DriveKindDecidesByThePrefixAndTheDriveType) {
  TempDir dir;
  auto canonical = platform::canonical_path(dir.path());
  ASSERT_TRUE(canonical.ok()) << canonical.error().joined();
  ASSERT_EQ(path_text(*canonical).rfind("\\\\?\\", 0), 0u) << path_text(*canonical);
  // From \\?\C:\..., the two characters at position 4 are "C:"; the added backslash makes the root
  // form that GetDriveTypeW expects.
  const std::wstring drive = canonical->native().substr(4, 2) + L"\\";
  // A precondition of the table: its first two rows are right only if the temporary folder lies on
  // a fixed drive.
  ASSERT_EQ(GetDriveTypeW(drive.c_str()), static_cast<UINT>(DRIVE_FIXED))
      << "the temporary folder's drive is not fixed";
  struct Case {
    std::wstring path;
    WorkspaceVolume expected;
  };
  // The server, share and volume names are made up, so those rows have to be decided by the prefix
  // alone. A Volume{...} path counts as a device here, whatever disk it might name.
  std::vector<Case> cases = {
      {canonical->native(), WorkspaceVolume::FixedLocalDrive},
      {platform::plain_drive_form(*canonical).native(), WorkspaceVolume::FixedLocalDrive},
      {L"\\Users\\me", WorkspaceVolume::NoDrive},
      {L"Users\\me", WorkspaceVolume::NoDrive},
      {L"\\\\server\\share\\x", WorkspaceVolume::NetworkOrDevice},
      {L"\\\\?\\UNC\\server\\share\\x", WorkspaceVolume::NetworkOrDevice},
      {L"\\\\.\\PhysicalDrive0", WorkspaceVolume::NetworkOrDevice},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", WorkspaceVolume::NetworkOrDevice},
  };
  if (auto letter = unused_drive_letter()) {
    // A letter with nothing behind it is still classified, not reported as an error. These rows
    // are added only if a free letter exists.
    cases.push_back({std::wstring(1, *letter) + L":\\x", WorkspaceVolume::OtherDrive});
    cases.push_back({L"\\\\?\\" + std::wstring(1, *letter) + L":\\x", WorkspaceVolume::OtherDrive});
  }
  for (const Case& c : cases) {
    auto volume = platform::classify_workspace_volume(c.path);
    ASSERT_TRUE(volume.ok()) << volume.error().joined();
    EXPECT_EQ(*volume, c.expected) << path_text(c.path);
  }
}

TEST(WindowsWorkspace, FixedDriveFolderGetsTheLayoutInPlainDriveForm) {
  TempDir dir;
  // Neither folder exists yet, so preparing the workspace has to create the picked folder too.
  const fs::path picked = dir / "picked" / "backups";
  auto ws = prepare_installation_workspace(picked, "1700000000123-4242", fixed_clock);
  ASSERT_TRUE(ws.ok()) << ws.error().joined();
  auto canonical = platform::canonical_path(picked);
  ASSERT_TRUE(canonical.ok());
  const fs::path root = platform::plain_drive_form(*canonical);
  // If the canonical path carried no prefix, the checks for the plain form below would prove
  // nothing.
  ASSERT_NE(root.native(), canonical->native());
  EXPECT_EQ(ws->downloads_dir, root / "Verdane" / "downloads");
  EXPECT_EQ(ws->run_dir, root / "Verdane" / "runs" / "install-1700000000123-4242");
  EXPECT_EQ(ws->backup_dir, ws->run_dir / "backup");
  EXPECT_EQ(ws->logs_dir, ws->run_dir / "logs");
  // None of the four paths may start with the extended-length prefix, though they are worked out
  // from a folder whose canonical form has it.
  for (const fs::path* p : {&ws->downloads_dir, &ws->run_dir, &ws->backup_dir, &ws->logs_dir}) {
    EXPECT_NE(path_text(*p).rfind("\\\\?\\", 0), 0u) << path_text(*p);
  }
  EXPECT_TRUE(fs::is_directory(ws->downloads_dir));
  EXPECT_TRUE(fs::is_directory(ws->run_dir));
  // The backup folder is only named at this point, not created.
  EXPECT_FALSE(fs::exists(ws->backup_dir));

  // The same folder given in extended-length form: same workspace, next run folder.
  auto again = prepare_installation_workspace(*canonical, "1700000000123-4242", fixed_clock);
  ASSERT_TRUE(again.ok()) << again.error().joined();
  EXPECT_EQ(again->downloads_dir, ws->downloads_dir);
  // The run folder for this label already exists, so the second run gets "-1" appended, while the
  // downloads folder is shared by both.
  EXPECT_EQ(again->run_dir.filename(), "install-1700000000123-4242-1");
}

// Only on a drive that the test run names (tools/windows-lane gives its Wine prefix one), so that
// no test writes to a removable medium it was not given.
TEST(WindowsWorkspace, FolderOnARemovableDriveIsRefused) {
  const char* named = std::getenv("VD_TEST_REMOVABLE_DRIVE");
  if (named == nullptr || *named == '\0')
    GTEST_SKIP() << "no removable drive given in VD_TEST_REMOVABLE_DRIVE";
  // The variable is expected to hold a drive such as "E:"; the backslash turns it into the root,
  // without which names would be joined relative to the drive's current folder.
  const fs::path drive = fs::path(named).native() + L"\\";
  const UINT type = GetDriveTypeW(drive.c_str());
  ASSERT_TRUE(type == DRIVE_REMOVABLE || type == DRIVE_CDROM)
      << path_text(drive) << " is of drive type " << type;
  std::random_device rd;
  const fs::path top = drive / ("vd-workspace-test-" + std::to_string(rd()));
  auto ws = prepare_installation_workspace(top / "picked", "label", fixed_clock);
  std::error_code ec;
  // Removed before the assertions, so nothing stays on the medium even if the workspace was
  // wrongly granted.
  fs::remove_all(top, ec);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().chain(),
            (std::vector<std::string>{"installation files require a fixed local drive"}));
}

TEST(WindowsWorkspace, PathsWithoutADriveAndARootAreRefused) {
  // "C:backups" has a drive but no root, and "\backups" a root but no drive; both parts are
  // needed.
  for (const wchar_t* picked : {L"backups", L"C:backups", L"\\backups", L""}) {
    auto ws = prepare_installation_workspace(picked, "label", fixed_clock);
    ASSERT_FALSE(ws.ok()) << path_text(picked);
    // The chain has a single entry: the refusal rests on the form of the path, with no system
    // error behind it.
    EXPECT_EQ(ws.error().chain(),
              (std::vector<std::string>{"installation workspace must be an absolute path"}));
  }
}

TEST(WindowsWorkspace, DownloadsEntryThatIsAFileCannotBeCreated) {
  TempDir dir;
  fs::create_directories(dir / "Verdane");
  // A file already holds the name that the workspace needs for a folder.
  vd::testing::write_file(dir / "Verdane" / "downloads", "not a folder");
  auto ws = prepare_installation_workspace(dir.path(), "label", fixed_clock);
  ASSERT_FALSE(ws.ok());
  // Two entries: what was attempted, and the system's reason below it.
  EXPECT_EQ(ws.error().chain().size(), 2u) << ws.error().joined();
  EXPECT_EQ(ws.error().message().rfind("cannot create ", 0), 0u) << ws.error().joined();
  EXPECT_NE(ws.error().message().find("downloads"), std::string::npos) << ws.error().joined();
}

// Makes `link` (an empty folder) a junction to `target`; false where the system cannot.
bool make_junction(const fs::path& link, const fs::path& target, DWORD* error) {
  // Makes the folder itself, so `link` must not exist yet while its parent must.
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    *error = GetLastError();
    return false;
  }
  // Backup semantics are what lets CreateFileW open a folder at all, and the other flag opens the
  // entry itself rather than anything it points to.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  // The mount-point layout of a reparse buffer: tag, data length, reserved, then the substitute
  // and print names with their offsets, both NUL-terminated.
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  const USHORT sub_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const USHORT print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(8 + 8 + sub_bytes + 2 + print_bytes + 2, 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The data length leaves out the 8-byte header: 36 for a buffer of 44.
  const USHORT data_length = static_cast<USHORT>(buffer.size() - 8);
  // Offset and length of each name, in bytes, counted from where the names start (byte 16) and
  // without the NULs. In the same example they are 0, 16, 18 and 8.
  const USHORT names[4] = {0, sub_bytes, static_cast<USHORT>(sub_bytes + 2), print_bytes};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, &data_length, 2);
  std::memcpy(buffer.data() + 8, names, sizeof names);
  std::memcpy(buffer.data() + 16, substitute.c_str(), sub_bytes);
  std::memcpy(buffer.data() + 16 + sub_bytes + 2, print.c_str(), print_bytes);
  DWORD returned = 0;
  const BOOL ok =
      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                      nullptr, 0, &returned, nullptr);
  *error = ok ? 0 : GetLastError();
  // Closed only after the error has been read, since closing could replace it.
  CloseHandle(h);
  return ok;
}

// Has the same signature as make_junction, so both fit the table of link kinds. The directory flag
// is needed because the target is a folder.
bool make_directory_symlink(const fs::path& link, const fs::path& target, DWORD* error) {
  if (!CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    *error = GetLastError();
    return false;
  }
  // Wine 8 reports the link as created but cannot open it as itself.
  HANDLE probe =
      CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  CloseHandle(probe);
  return true;
}

TEST(WindowsWorkspace, JunctionOrSymbolicLinkAlongThePathIsRefused) {
  struct Kind {
    const char* name;
    bool (*make)(const fs::path&, const fs::path&, DWORD*);
  };
  const Kind kinds[] = {{"junction", make_junction}, {"symbolic link", make_directory_symlink}};
  struct Case {
    std::string link;    // made a link to a real folder elsewhere
    std::string picked;  // relative to the test folder
  };
  // The link sits above the picked folder, at the picked folder itself, or at one of the two
  // folders that the workspace would create beneath it.
  const Case cases[] = {
      {"outer", "outer\\inner\\backups"},
      {"outer\\inner", "outer\\inner"},
      {"p\\Verdane", "p"},
      {"p\\Verdane\\downloads", "p"},
  };
  std::vector<std::string> unsupported;
  for (const Kind& kind : kinds) {
    for (const Case& c : cases) {
      TempDir dir;
      auto canonical = platform::canonical_path(dir.path());
      ASSERT_TRUE(canonical.ok());
      // Built from the canonical path, so the base has no links of its own and its text matches
      // the path in the error message.
      const fs::path base = platform::plain_drive_form(*canonical);
      fs::create_directories(base / "elsewhere");
      // Creates the parents only: the name of the link must stay free, because both makers create
      // it themselves.
      fs::create_directories((base / c.link).parent_path());
      DWORD error = 0;
      if (!kind.make(base / c.link, base / "elsewhere", &error)) {
        unsupported.push_back(std::string(kind.name) + " (error " + std::to_string(error) + ")");
        // Leaves the loop over cases only. An unsupported kind is listed once, and the next kind
        // still gets its turn.
        break;
      }
      auto ws = prepare_installation_workspace(base / c.picked, "label", fixed_clock);
      ASSERT_FALSE(ws.ok()) << kind.name << " " << c.link;
      // The message names the link that was found, not the folder that was picked.
      EXPECT_EQ(ws.error().chain(),
                (std::vector<std::string>{"installation workspace contains a symbolic link: " +
                                          path_text(base / c.link)}))
          << kind.name << " " << c.link;
      // With the link at outer\inner, a workspace made through it would appear here, so the
      // refusal has to come before anything is created.
      EXPECT_FALSE(fs::exists(base / "elsewhere" / "Verdane")) << kind.name << " " << c.link;
    }
  }
  // Skips only after both kinds were tried, so a failure in the kind that works is still reported.
  if (!unsupported.empty()) {
    std::string list;
    for (const auto& u : unsupported) list += (list.empty() ? "" : ", ") + u;
    GTEST_SKIP() << "this system cannot create a " << list;
  }
}

std::string access_list_of(const fs::path& path) {
  DWORD need = 0;
  // The first call passes no buffer and only asks for the size; `need` stays 0 if the path cannot
  // be read at all.
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
  std::vector<unsigned char> descriptor(need);
  if (need == 0 ||
      !GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), need, &need)) {
    // Failures are returned as text, so they turn up in the comparison or the skip message instead
    // of passing for an empty list.
    return "<unreadable: error " + std::to_string(GetLastError()) + ">";
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "<unconvertible: error " + std::to_string(GetLastError()) + ">";
  }
  const std::string out = path_text(text);
  // ConvertSecurityDescriptorToStringSecurityDescriptorW allocates the text, and the caller has to
  // release it with LocalFree, here after it has been copied.
  LocalFree(text);
  return out;
}

// The access entries of an SDDL access list, each with its parentheses.
std::vector<std::string> entries_of(const std::string& sddl) {
  std::vector<std::string> out;
  // Whatever precedes the first parenthesis is dropped: "D:P(A;;FA;;;SY)(A;;FR;;;WD)" gives two
  // entries, and a list without parentheses gives none.
  std::size_t open = sddl.find('(');
  while (open != std::string::npos) {
    std::size_t close = sddl.find(')', open);
    out.push_back(sddl.substr(open, close - open + 1));
    open = sddl.find('(', close);
  }
  return out;
}

// Whether this system keeps an access list exactly as set (Wine maps lists onto Unix modes and
// keeps only what those can say).
std::optional<std::string> keeps_access_lists_as_set(const fs::path& scratch) {
  // Returns nothing if the list reads back unchanged, and otherwise the text that came back, for
  // the skip message.
  CreateDirectoryW(scratch.c_str(), nullptr);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FR;;;WD)",
                                                       SDDL_REVISION_1, &descriptor, nullptr);
  // Changing the list needs WRITE_DAC on the handle, and opening a folder needs backup semantics.
  HANDLE h = CreateFileW(scratch.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The PROTECTED flag keeps inheritable entries of the parent folder from being merged into the
  // list.
  SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          descriptor);
  CloseHandle(h);
  LocalFree(descriptor);
  const std::string back = access_list_of(scratch);
  if (back == "D:P(A;;FA;;;SY)(A;;FR;;;WD)") return std::nullopt;
  return back;
}

TEST(WindowsWorkspace, ProtectedAccessListAdmitsOnlyTheSystemAndTheOwner) {
  TempDir dir;
  auto ws = prepare_installation_workspace(dir.path(), "label", fixed_clock);
  ASSERT_TRUE(ws.ok()) << ws.error().joined();
  const fs::path verdane = ws->downloads_dir.parent_path();
  const std::vector<fs::path> folders = {verdane, verdane / "runs", ws->downloads_dir, ws->run_dir};
  const std::string before = access_list_of(dir.path());
  EXPECT_NE(entries_of(before), entries_of("(A;OICI;FA;;;SY)")) << before;
  for (const fs::path& folder : folders) {
    const std::string after = access_list_of(folder);
    const auto entries = entries_of(after);
    ASSERT_FALSE(entries.empty()) << after;
    // The check that holds on any system: there may be fewer entries than were set, but none for
    // anyone besides the system (SY) and the owner (OW). OICI passes an entry on to files and
    // folders created inside, and FA is full access.
    for (const std::string& entry : entries) {
      EXPECT_TRUE(entry == "(A;OICI;FA;;;SY)" || entry == "(A;OICI;FA;;;OW)")
          << path_text(folder) << ": " << after;
    }
  }
  // The scratch folder lies beside the workspace tree, so trying out a list there leaves the
  // folders under test alone.
  if (auto kept = keeps_access_lists_as_set(dir / "scratch")) {
    GTEST_SKIP() << "this system does not keep access lists as set (it read back " << *kept
                 << "); the protected list read back as " << access_list_of(ws->run_dir);
  }
  for (const fs::path& folder : folders) {
    // The exact form: P cuts off inheritance from the parent, and the two entries stand in this
    // order with nothing else beside them.
    EXPECT_EQ(access_list_of(folder), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;OW)") << path_text(folder);
  }
}

TEST(WindowsWorkspace, ProtectingAMissingFolderFails) {
  TempDir dir;
  auto protected_ = platform::protect_directory(dir / "missing");
  ASSERT_FALSE(protected_.ok());
  EXPECT_EQ(protected_.error().message(), "cannot protect " + path_text(dir / "missing"));
  // The second entry is the system's reason, kept below the message that names the folder.
  EXPECT_EQ(protected_.error().chain().size(), 2u);
}

}  // namespace
}  // namespace vd::runtime
