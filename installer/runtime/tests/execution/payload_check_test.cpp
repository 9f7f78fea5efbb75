/*
 * Checks that a sound host payload archive yields its two sorted manifests, and that an unsound
 * one is refused with one exact message. Archives come from two sources: GNU tar run over a tree
 * on disk, and TarMember records joined by archive_of for headers that tar would not write. Both
 * end up as payload.tar in a temporary folder, from where verify_host_payload_archive reads them.
 * The expected manifests are written out by hand beside make_payload_tree, so the tree and both
 * expectations have to change together. The last tests run the same check through its thread
 * wrapper and its error wrapper.
 */
#include "execution/payload_check.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "execution/tar_writer.hpp"
#include "host/digest.hpp"
#include "test_support.hpp"

// This has to stand outside the namespace to name the C library's variable; inside, it would
// declare a different one.
extern char** environ;

namespace vd::runtime {
namespace {

using testing::tar_end;
using testing::tar_header;
using testing::tar_long_name;
using testing::tar_member;
using testing::TarMember;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs GNU tar with these arguments (no shell) and answers its exit status.
int run_tar(const std::vector<std::string>& args) {
  // posix_spawnp wants writable, null-terminated strings, so the arguments are copied first. The
  // pointers stay good because `copies` is not changed after they are taken.
  std::vector<char*> argv;
  std::string program = "tar";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program is looked up in PATH. A failed start gives -1, as does an end by signal further
  // down, so neither can be taken for tar's exit status 0.
  if (::posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The numeric root ownership the release's archives are made with.
std::vector<std::string> root_tar(const fs::path& archive, const fs::path& tree,
                                  std::vector<std::string> more) {
  // The caller's arguments come last on purpose: tar lets a later option win, so a case can pass
  // --owner=1000 and override the zero set here. -C makes the member names relative to the tree.
  std::vector<std::string> args = {"--numeric-owner", "--owner=0", "--group=0",  "-cf",
                                   archive.string(),  "-C",        tree.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The mode is set with chmod because the umask would otherwise change the one a new file gets.
// ASSERT needs a function returning void, and a failure leaves only this helper, not the test that
// called it.
void make_file(const fs::path& path, const std::string& content, unsigned mode) {
  testing::write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Only the last folder gets the chmod; parents made on the way take their mode from the umask.
void make_folder(const fs::path& path) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// This is 98 characters long, and "/file.txt" brings it to 107, past the 100 bytes of a tar
// header's name field. It is defined before kExpectedPermissions, which is built from it when the
// program starts.
const std::string kLongFolder =
    "usr/share/a-folder-whose-name-is-long-enough/that-the-whole-path-needs-more-than-one-hundred/"
    "bytes";

// A small payload tree: nested folders, every allowed file mode, links that stay inside, and a
// path longer than a header's name field.
void make_payload_tree(const fs::path& tree) {
  make_folder(tree);
  make_folder(tree / "usr/bin");
  make_folder(tree / "usr/lib");
  make_folder(tree / "etc");
  make_folder(tree / kLongFolder);
  make_file(tree / "usr/bin/tool", "#!/system/bin/sh\necho tool\n", 0755);
  make_file(tree / "usr/lib/libx.so", std::string(70000, 'x'), 0644);
  make_file(tree / "etc/ro.conf", "ro=1\n", 0444);
  make_file(tree / "etc/run.sh", "exit 0\n", 0555);
  make_file(tree / kLongFolder / "file.txt", "deep\n", 0644);
  fs::create_symlink("usr/lib", tree / "lib");
  // From usr/bin two steps up reach the root of the tree, so the target is etc inside it. One step
  // more would escape.
  fs::create_symlink("../../etc", tree / "usr/bin/etc-link");
}

// Builds the lines in the form sha256sum prints, with two spaces before the path. Folders and
// links have no line here.
std::string expected_file_manifest() {
  std::vector<std::string> lines = {
      sha256_hex("#!/system/bin/sh\necho tool\n") + "  usr/bin/tool",
      sha256_hex(std::string(70000, 'x')) + "  usr/lib/libx.so",
      sha256_hex("ro=1\n") + "  etc/ro.conf",
      sha256_hex("exit 0\n") + "  etc/run.sh",
      sha256_hex("deep\n") + "  " + kLongFolder + "/file.txt",
  };
  // The lines are sorted as whole text, so the digest at the front decides the order and not the
  // path.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Ordered as whole lines too: by mode, then folders before files of the same mode, then path. The
// root folder appears as "." and the two links do not appear at all.
const std::string kExpectedPermissions =
    "444 f etc/ro.conf\n"
    "555 f etc/run.sh\n"
    "644 f usr/lib/libx.so\n"
    "644 f " +
    kLongFolder +
    "/file.txt\n"
    "755 d .\n"
    "755 d etc\n"
    "755 d usr\n"
    "755 d usr/bin\n"
    "755 d usr/lib\n"
    "755 d usr/share\n"
    "755 d usr/share/a-folder-whose-name-is-long-enough\n"
    "755 d usr/share/a-folder-whose-name-is-long-enough/"
    "that-the-whole-path-needs-more-than-one-hundred\n"
    "755 d " +
    kLongFolder +
    "\n"
    "755 f usr/bin/tool\n";

// The same tree goes in three times with a different member order or header format, and must give
// byte-identical manifests each time.
TEST(VerifyHostPayloadArchive, GnuTarArchivesGiveTheManifestsWhateverTheMemberOrder) {
  TempDir dir;
  make_payload_tree(dir / "tree");
  std::vector<std::string> members = {".",
                                      "./etc",
                                      "./etc/ro.conf",
                                      "./etc/run.sh",
                                      "./lib",
                                      "./usr",
                                      "./usr/bin",
                                      "./usr/bin/etc-link",
                                      "./usr/bin/tool",
                                      "./usr/lib",
                                      "./usr/lib/libx.so",
                                      "./usr/share",
                                      "./usr/share/a-folder-whose-name-is-long-enough",
                                      "./usr/share/a-folder-whose-name-is-long-enough/"
                                      "that-the-whole-path-needs-more-than-one-hundred",
                                      "./" + kLongFolder,
                                      "./" + kLongFolder + "/file.txt"};
  // Reversed, each file comes before the folder that holds it, so the check cannot count on having
  // seen a parent first.
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  struct Variant {
    const char* what;
    std::vector<std::string> args;
  };
  // GNU's format carries the long path in a long-name record, ustar's in the name prefix.
  const Variant variants[] = {
      {"recursive, gnu format", {"--sort=name", "."}},
      {"reversed list, gnu format",
       [&] {
         // Without --no-recursion each folder in the list would bring in its content again and
         // members would repeat.
         std::vector<std::string> a = {"--no-recursion"};
         a.insert(a.end(), reversed.begin(), reversed.end());
         return a;
       }()},
      {"recursive, ustar format", {"--format=ustar", "--sort=name", "."}},
  };
  for (const Variant& v : variants) {
    fs::path archive = dir / "payload.tar";
    fs::remove(archive);
    ASSERT_EQ(run_tar(root_tar(archive, dir / "tree", v.args)), 0) << v.what;
    auto manifests = verify_host_payload_archive(archive);
    ASSERT_TRUE(manifests.ok()) << v.what << ": " << manifests.error().joined();
    EXPECT_EQ(manifests->file_manifest, expected_file_manifest()) << v.what;
    EXPECT_EQ(manifests->permission_manifest, kExpectedPermissions) << v.what;
  }
}

// The tree holds all the unsuitable entries at once, and each case names the members that go into
// its archive. Most list ./plain first, so that a good member is passed before the refusal.
TEST(VerifyHostPayloadArchive, GnuTarArchivesOfUnsafeTreesAreRefused) {
  TempDir dir;
  make_folder(dir / "tree");
  make_file(dir / "tree/plain", "x", 0644);
  ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0644), 0);
  // tar stores the second name of a file it has already archived as a hard-link record, which is
  // why ./plain has to precede ./hard in that case.
  fs::create_hard_link(dir / "tree/plain", dir / "tree/hard");
  make_file(dir / "tree/private", "x", 0600);
  make_folder(dir / "tree/usr/bin");
  make_file(dir / "tree/usr/bin/tool", "x", 0755);
  fs::create_symlink("usr/bin", dir / "tree/bin");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Entry types are printed as the hexadecimal code of their ASCII character: 0x36 is '6', a fifo,
  // and 0x31 is '1', a hard link. Those messages give the path without its "./", while the
  // permission and ownership messages give the name as stored.
  const Case cases[] = {
      {{"./plain", "./fifo"},
       "the host payload archive contains unsupported entry type 0x36 at fifo"},
      {{"./plain", "./hard"},
       "the host payload archive contains unsupported entry type 0x31 at hard"},
      // tar follows the link for the second name and stores the file under it.
      {{"./bin", "./bin/tool"}, "the host payload archive writes through prior symlink bin"},
      {{"./private"}, "the host payload has unsafe deployment permissions 0600 at ./private"},
      {{"--owner=1000", "./plain"}, "the host payload has non-root ownership at ./plain"},
      {{"--format=posix", "./plain"},
       "the host payload archive contains unsupported entry type "
       "0x78 at PaxHeaders/plain"},
  };
  for (const Case& c : cases) {
    fs::path archive = dir / "payload.tar";
    fs::remove(archive);
    ASSERT_EQ(run_tar(root_tar(archive, dir / "tree", c.args)), 0) << c.error;
    auto manifests = verify_host_payload_archive(archive);
    ASSERT_FALSE(manifests.ok()) << c.error;
    EXPECT_EQ(manifests.error().joined(), c.error);
  }
}

// The sum of a header as written, with its checksum field counted as spaces.
unsigned header_sum(const TarMember& m) {
  // Works on a copy, since the checksum field has to be blanked and the member is still needed
  // with its own value.
  TarMember copy = m;
  // The tar format counts the eight checksum bytes as spaces, as the sum cannot include itself.
  copy.checksum = "        ";
  unsigned sum = 0;
  // The cast matters where char is signed: bytes above 127 would otherwise be subtracted from the
  // sum.
  for (char c : tar_header(copy)) sum += static_cast<unsigned char>(c);
  return sum;
}

// The sound member from which most of the bad ones are made by changing one field, so that one
// field is the only possible reason for a refusal.
const TarMember kFile{.name = "bin/tool", .mode = 0755, .data = "tool"};
const TarMember kRoot{.name = "./", .type = '5', .mode = 0755};

// Closes the archive with its end blocks. Cases about a missing end use tar_member directly.
std::string archive_of(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) out += tar_member(m);
  return out + tar_end();
}

TarMember folder(std::string name) { return {.name = std::move(name), .type = '5', .mode = 0755}; }
// The mode is left at TarMember's default, which shows up as 644 in the expected manifests.
TarMember file(std::string name) { return {.name = std::move(name), .data = "data"}; }
// Links carry mode 0777 as tar usually stores them. The permission rules for files and folders do
// not apply to them, or each archive with a link would be refused.
TarMember link(std::string name, std::string target) {
  return {.name = std::move(name), .type = '2', .mode = 0777, .link = std::move(target)};
}
TarMember typed(std::string name, char type) {
  return {.name = std::move(name), .type = type, .mode = 0644};
}

// One archive and the full text of its refusal. `what` is printed on failure to tell which case it
// was.
struct Hostile {
  const char* what;
  std::string archive;
  std::string error;
};

// Collects the refused archives. The variants come first, each a copy with one thing wrong, and
// the table below pairs them with their messages.
std::vector<Hostile> hostile_archives() {
  const std::string unsafe = "the host payload archive contains an unsafe path: ";
  const std::string unsupported = "the host payload archive contains unsupported entry type ";
  TarMember empty_sum = kFile;
  empty_sum.checksum = "";
  TarMember wrong_sum = kFile;
  // One below the true sum, the nearest wrong value, so a comparison with any tolerance would let
  // it through.
  wrong_sum.checksum = testing::octal_field(header_sum(kFile) - 1, 6);
  TarMember letters_sum = kFile;
  letters_sum.checksum = "12x";
  // Only the POSIX layout keeps a path prefix in these bytes. In a GNU header they have other
  // uses, so text found there must not be joined to the path.
  TarMember gnu_prefixed = kFile;
  gnu_prefixed.gnu = true;
  gnu_prefixed.prefix = "14712345670";
  TarMember posix_prefixed = kFile;
  posix_prefixed.prefix = "usr";
  // A 512-byte header and then the 300-character name, padded to a full block. Cut at 512 + 100 it
  // ends inside the name; used whole, it lacks the member it should name.
  std::string long_record = tar_long_name(std::string(300, 'n'));
  // The root takes one 512-byte header and the file another, so the data starts at 1024. 3000
  // bytes of data fill up to 3072 with 72 of padding: a cut at 1024 + 1000 falls into the data,
  // and one at 1024 + 3010 into the padding.
  std::string truncated_file = archive_of({kRoot, {.name = "big", .data = std::string(3000, 'b')}});
  // One byte over 1 MiB. The case uses the bare header with no data after it, so the refusal must
  // come from the stated size before any of the name is read.
  TarMember huge_long = {.name = "././@LongLink", .type = 'L', .size = 1048577, .gnu = true};
  TarMember empty_long = {.name = "././@LongLink", .type = 'L', .gnu = true};
  // The byte 0xe9 opens a three-byte sequence in UTF-8, and the bytes that should follow it are
  // missing.
  TarMember bad_long = {.name = "././@LongLink", .type = 'L', .data = "caf\xe9", .gnu = true};
  TarMember bad_name = kFile;
  bad_name.name = "caf\xe9";
  TarMember bad_size = kFile;
  // Offset 124 is the header's 12-byte size field. The digit 9 does not exist in octal, and the
  // explicit length keeps the closing NUL in the text.
  bad_size.edit = [](std::string& h) { h.replace(124, 12, "00000000009\0", 12); };
  // GNU's base-256 form for sizes of 8 GiB and more.
  TarMember binary_size = kFile;
  binary_size.edit = [](std::string& h) {
    // The 0x02 has four zero bytes after it, so the value is 2 * 2^32, exactly 8 GiB. The length
    // 12 is needed because the text is full of NUL bytes. The leading 0x80 cannot begin a UTF-8
    // character, hence "at byte 0" in the message.
    h.replace(124, 12, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
  };
  // Owner and group are each wrong on their own, so a check of only one of them would be noticed.
  TarMember bad_uid = kFile;
  bad_uid.uid = 1000;
  TarMember bad_gid = kFile;
  bad_gid.gid = 1;
  auto with_mode = [&](unsigned m) {
    TarMember copy = kFile;
    copy.mode = m;
    return copy;
  };
  TarMember private_folder = folder("./etc/");
  private_folder.mode = 0700;
  TarMember private_root = kRoot;
  private_root.mode = 0750;
  TarMember folder_with_data = folder("etc");
  folder_with_data.data = "x";
  TarMember link_with_data = link("lib", "usr/lib");
  link_with_data.data = "x";

  // Some refusals depend on what came earlier. A file at usr/bin/tool makes usr a folder even
  // without an entry of its own, so a later link named usr is refused. A link at a/b already stops
  // the folder a/b/c, before the file below it. From usr/bin/x the target ../../../etc climbs
  // three levels where only two exist. Cases that add kFile hold a regular file, so that having
  // none cannot be what is wrong with them.
  return {
      {"parent traversal", archive_of({kRoot, file("../etc/passwd")}), unsafe + "../etc/passwd"},
      {"inner traversal", archive_of({file("etc/../x")}), unsafe + "etc/../x"},
      {"inner dot", archive_of({file("etc/./x")}), unsafe + "etc/./x"},
      {"doubled slash", archive_of({file("etc//x")}), unsafe + "etc//x"},
      {"absolute", archive_of({file("/etc/passwd")}), unsafe + "/etc/passwd"},
      {"absolute folder", archive_of({folder("/")}), unsafe + "/"},
      {"space", archive_of({file("a b")}), unsafe + "a b"},
      {"two dot prefixes", archive_of({file("././x")}), unsafe + "././x"},
      {"dot dot only", archive_of({folder("../")}), unsafe + "../"},
      {"root with data", archive_of({[] {
         TarMember r = kRoot;
         // The root entry is accepted only without data; with data its name is treated like any
         // other unsafe path.
         r.data = "x";
         return r;
       }()}),
       unsafe + "./"},
      {"write through link", archive_of({kRoot, link("lib", "usr/lib"), file("lib/x")}),
       "the host payload archive writes through prior symlink lib"},
      {"write through a deeper link",
       archive_of({folder("a"), link("a/b", "c"), folder("a/b/c"), file("a/b/c/d")}),
       "the host payload archive writes through prior symlink a/b"},
      {"link replaces a folder", archive_of({file("usr/bin/tool"), link("usr", "opt")}),
       "the host payload archive replaces a prior directory with symlink usr"},
      {"link escapes", archive_of({link("usr/bin/x", "../../../etc"), kFile}),
       "the host payload archive contains an escaping symlink usr/bin/x -> ../../../etc"},
      {"absolute link", archive_of({link("lib", "/usr/lib"), kFile}),
       "the host payload archive contains an unsafe symlink lib -> /usr/lib"},
      {"empty link", archive_of({link("lib", ""), kFile}),
       "the host payload archive contains an unsafe symlink lib -> "},
      {"character device", archive_of({typed("./dev/null", '3')}),
       unsupported + "0x33 at dev/null"},
      {"block device", archive_of({typed("disk", '4')}), unsupported + "0x34 at disk"},
      {"fifo", archive_of({typed("pipe", '6')}), unsupported + "0x36 at pipe"},
      {"hard link", archive_of({kFile, typed("hard", '1')}), unsupported + "0x31 at hard"},
      {"extended header", archive_of({typed("PaxHeaders/x", 'x')}),
       unsupported + "0x78 at PaxHeaders/x"},
      {"global header", archive_of({typed("pax_global_header", 'g')}),
       unsupported + "0x67 at pax_global_header"},
      {"long link name", archive_of({typed("longlink", 'K')}), unsupported + "0x4b at longlink"},
      {"contiguous file", archive_of({typed("c", '7')}), unsupported + "0x37 at c"},
      {"duplicate file", archive_of({kFile, kFile}),
       "the host payload archive repeats member bin/tool"},
      {"duplicate through ./", archive_of({file("./x"), file("x")}),
       "the host payload archive repeats member x"},
      {"duplicate folder", archive_of({folder("./etc/"), folder("etc")}),
       "the host payload archive repeats member etc"},
      {"link over a file", archive_of({file("lib"), link("lib", "usr")}),
       "the host payload archive repeats member lib"},
      {"second root", archive_of({kRoot, kFile, folder(".")}),
       "the host payload archive repeats its root directory"},
      {"file mode 0600", archive_of({with_mode(0600)}),
       "the host payload has unsafe deployment permissions 0600 at bin/tool"},
      {"set-user-id", archive_of({with_mode(04755)}),
       "the host payload has unsafe deployment permissions 4755 at bin/tool"},
      {"world-writable", archive_of({with_mode(0777)}),
       "the host payload has unsafe deployment permissions 0777 at bin/tool"},
      {"folder mode", archive_of({private_folder}),
       "the host payload has unsafe deployment permissions 0700 at ./etc/"},
      {"root mode", archive_of({private_root}),
       "the host payload has unsafe deployment permissions 0750 at ./"},
      {"owner", archive_of({bad_uid}), "the host payload has non-root ownership at bin/tool"},
      {"group", archive_of({bad_gid}), "the host payload has non-root ownership at bin/tool"},
      {"empty checksum", archive_of({empty_sum}),
       "the host payload archive has an invalid header checksum (0 != " +
           std::to_string(header_sum(kFile)) + ")"},
      {"wrong checksum", archive_of({wrong_sum}),
       "the host payload archive has an invalid header checksum (" +
           std::to_string(header_sum(kFile) - 1) + " != " + std::to_string(header_sum(kFile)) +
           ")"},
      {"non-octal checksum", archive_of({letters_sum}),
       "the host payload archive has a non-octal field: 12x"},
      {"non-octal size", archive_of({bad_size}),
       "the host payload archive has a non-octal field: 00000000009"},
      {"base-256 size", archive_of({binary_size}),
       "the host payload archive has a non-ASCII octal field: invalid UTF-8 sequence at byte 0"},
      {"long name cut short", long_record.substr(0, 512 + 100),
       "the host payload archive ended mid-member"},
      {"long name without its member", long_record, "the host payload archive ended mid-header"},
      {"empty long name", archive_of({empty_long, kFile}),
       "the host payload archive has an invalid GNU long-name record"},
      {"oversized long name", tar_header(huge_long),
       "the host payload archive has an invalid GNU long-name record"},
      {"non-UTF-8 long name", archive_of({bad_long, kFile}),
       "the host payload archive has a non-UTF-8 long name"},
      {"non-UTF-8 name", archive_of({bad_name}),
       "the host payload archive contains non-UTF-8 header text"},
      {"GNU header with a prefix", archive_of({gnu_prefixed}),
       "the host payload archive has a GNU header with a non-empty prefix field"},
      {"empty archive", "", "the host payload archive ended mid-header"},
      {"header cut short", tar_member(kFile).substr(0, 300),
       "the host payload archive ended mid-header"},
      {"file data cut short", truncated_file.substr(0, 512 * 2 + 1000),
       "the host payload archive ended mid-member"},
      {"padding cut short", truncated_file.substr(0, 512 * 2 + 3000 + 10),
       "the host payload archive ended mid-member"},
      {"no end block", tar_member(kFile), "the host payload archive ended mid-header"},
      {"folders and links only",
       archive_of({kRoot, folder("usr"), folder("usr/lib"), link("lib", "usr/lib")}),
       "the host payload archive contains no files"},
      {"nothing but the end", tar_end(), "the host payload archive contains no files"},
      {"folder with data", archive_of({folder_with_data, kFile}),
       "the host payload archive has a directory with file data"},
      {"link with data", archive_of({link_with_data, kFile}),
       "the host payload archive has a symlink with file data"},
      {"file named as a folder", archive_of({file("etc/")}),
       "the host payload archive has a non-directory name ending in '/'"},
      {"POSIX prefix forms the path", archive_of({[&] {
         // The prefix "usr" and the name are joined with a slash before the path is checked, so
         // the message shows the joined path and not the name field alone.
         TarMember m = posix_prefixed;
         m.name = "../x";
         return m;
       }()}),
       unsafe + "usr/../x"},
  };
}

TEST(VerifyHostPayloadArchive, RefusesEveryHostileArchiveWithItsReason) {
  TempDir dir;
  for (const Hostile& h : hostile_archives()) {
    fs::path archive = dir / "payload.tar";
    testing::write_file(archive, h.archive);
    auto manifests = verify_host_payload_archive(archive);
    ASSERT_FALSE(manifests.ok()) << h.what;
    // The whole text is compared, so an archive that is refused for some other reason than the
    // intended one fails the test.
    EXPECT_EQ(manifests.error().joined(), h.error) << h.what;
  }
}

// Overwrites the same payload.tar on each call, so one folder serves a whole table of cases run
// one after another.
Result<core::PayloadManifests> check_bytes(const TempDir& dir, const std::string& bytes) {
  fs::path archive = dir / "payload.tar";
  testing::write_file(archive, bytes);
  return verify_host_payload_archive(archive);
}

// The other side of the refusals: archives close to a rule that must still pass, with both
// manifests compared in full.
TEST(VerifyHostPayloadArchive, AcceptsTheSafeEdgeCases) {
  TempDir dir;
  TarMember posix_prefixed = {.name = "doc", .data = "d", .prefix = "usr/share"};
  // Two steps up from usr/bin end exactly at the root, the furthest a link at this depth may go.
  TarMember loose_link = link("usr/bin/x", "../../etc");
  loose_link.mode = 0777;
  struct Case {
    const char* what;
    std::string archive;
    std::string files;
    std::string permissions;
  };
  // The digest of what the file() helper stores, shared by the cases built with it.
  const std::string data_digest = sha256_hex("data");
  // A file "x" takes one header block and one data block, so the first 1024 bytes are the archive
  // without its end and a long-name record can be put before it. Of two such records the later one
  // holds, and it replaces both the name "short" and the prefix "p". A link named usr beside the
  // folder usr-x passes only if folders are compared by whole path components and not by their
  // first letters.
  const Case cases[] = {
      {"dot-slash folders",
       archive_of({kRoot, folder("./usr/"), folder("./etc/"), file("./etc/x")}),
       data_digest + "  etc/x\n", "644 f etc/x\n755 d .\n755 d etc\n755 d usr\n"},
      {"bare dot root", archive_of({folder("."), file("x")}), data_digest + "  x\n",
       "644 f x\n755 d .\n"},
      {"no root entry", archive_of({file("x")}), data_digest + "  x\n", "644 f x\n"},
      {"link that just stays inside",
       archive_of({folder("usr"), folder("usr/bin"), loose_link, file("usr/bin/y")}),
       data_digest + "  usr/bin/y\n", "644 f usr/bin/y\n755 d usr\n755 d usr/bin\n"},
      {"link beside a folder whose name it begins",
       archive_of({folder("usr-x"), file("usr-x/f"), link("usr", "usr-x")}),
       data_digest + "  usr-x/f\n", "644 f usr-x/f\n755 d usr-x\n"},
      {"long name before the end block is ignored",
       archive_of({file("x")}).substr(0, 1024) + tar_long_name("ignored") + tar_end(),
       data_digest + "  x\n", "644 f x\n"},
      {"the second of two long names holds",
       tar_long_name("first") + tar_long_name("second") +
           archive_of({{.name = "short", .data = "data", .prefix = "p"}}),
       data_digest + "  second\n", "644 f second\n"},
      {"POSIX prefix", archive_of({posix_prefixed}), sha256_hex("d") + "  usr/share/doc\n",
       "644 f usr/share/doc\n"},
      {"NUL type is a regular file", archive_of({typed("n", '\0')}), sha256_hex("") + "  n\n",
       "644 f n\n"},
      {"empty file and padding-sized file",
       archive_of({{.name = "e", .mode = 0444}, {.name = "b", .data = std::string(512, 'b')}}),
       [] {
         // Which digest sorts first is not plain from the content, so the two lines are sorted
         // here as the manifest is. The 512-byte file fills its block exactly and must be read
         // without any padding after it.
         std::vector<std::string> l = {sha256_hex("") + "  e",
                                       sha256_hex(std::string(512, 'b')) + "  b"};
         std::sort(l.begin(), l.end());
         return l[0] + "\n" + l[1] + "\n";
       }(),
       "444 f e\n644 f b\n"},
  };
  for (const Case& c : cases) {
    auto manifests = check_bytes(dir, c.archive);
    ASSERT_TRUE(manifests.ok()) << c.what << ": " << manifests.error().joined();
    EXPECT_EQ(manifests->file_manifest, c.files) << c.what;
    EXPECT_EQ(manifests->permission_manifest, c.permissions) << c.what;
  }
}

TEST(VerifyHostPayloadArchive, AMissingArchiveNamesItsPath) {
  TempDir dir;
  fs::path missing = dir / "absent.tar";
  auto manifests = verify_host_payload_archive(missing);
  ASSERT_FALSE(manifests.ok());
  EXPECT_EQ(manifests.error().message(), "cannot open " + missing.string());
  // The system's error number is kept beside the message, so a caller can tell a missing file from
  // one it may not read.
  EXPECT_EQ(manifests.error().os_error(), ENOENT);
}

TEST(RunBlockingPayloadCheck, AnswersWhatTheCheckAnswersAndTurnsAThrowIntoAnError) {
  TempDir dir;
  fs::path missing = dir / "absent.tar";
  auto refused = run_blocking_payload_check(missing);
  ASSERT_FALSE(refused.ok());
  // Whole chains are compared, so the wrapper may neither add context of its own nor lose any.
  EXPECT_EQ(refused.error().chain(), verify_host_payload_archive(missing).error().chain());

  make_payload_tree(dir / "tree");
  fs::path archive = dir / "payload.tar";
  ASSERT_EQ(run_tar(root_tar(archive, dir / "tree", {"--sort=name", "."})), 0);
  auto manifests = run_blocking_payload_check(archive);
  ASSERT_TRUE(manifests.ok()) << manifests.error().joined();
  EXPECT_EQ(manifests->file_manifest, expected_file_manifest());

  // Noted before the call to compare with the thread on which the check runs.
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto thrown = run_blocking_check([&]() -> Result<core::PayloadManifests> {
    // Written by reference from the other thread. It can be read afterwards because
    // run_blocking_check returns only once it has the outcome.
    ran_on = std::this_thread::get_id();
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown.ok());
  // The exception must not leave the worker thread, where it would end the program; its text is
  // appended to a fixed message.
  EXPECT_EQ(thrown.error().joined(), "the host payload check stopped unexpectedly: boom");
  // The work must not run on the calling thread, or a large archive would hold the caller up in
  // its own code.
  EXPECT_NE(ran_on, caller);
}

TEST(UnsafeHostPayloadError, WrapsARefusalAndPassesManifestsThrough) {
  TempDir dir;
  TarMember private_file = kFile;
  private_file.mode = 0600;
  auto refused = unsafe_host_payload_error(check_bytes(dir, archive_of({private_file})));
  ASSERT_FALSE(refused.ok());
  // The chain runs from the outside in: the general statement comes first, and the check's own
  // reason stays behind it unchanged.
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{
                "the host payload has unsafe deployment metadata; no tablet writes have started",
                "the host payload has unsafe deployment permissions 0600 at bin/tool"}));

  // A result with manifests gets no added text and comes through with both of them intact.
  auto passed = unsafe_host_payload_error(check_bytes(dir, archive_of({kFile})));
  ASSERT_TRUE(passed.ok()) << passed.error().joined();
  EXPECT_EQ(passed->file_manifest, sha256_hex("tool") + "  bin/tool\n");
  EXPECT_EQ(passed->permission_manifest, "755 f bin/tool\n");
}

}  // namespace
}  // namespace vd::runtime
