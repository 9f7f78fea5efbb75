/*
 * Checks the gate in front of a restore: whether a folder holds a backup that fits this tablet,
 * its running stock slot and the planned size, and whether the image matches its checksum sidecar.
 * A valid set is built in a temporary folder, one thing is spoiled, and the refusal text shows
 * which check failed first, so the table of refusals also pins the order of the checks. Snapshots
 * before and after show that the folder is left as it was. The last test runs the check as a step
 * and follows its result through the shared artifact table into the restore step.
 */
#include "execution/restore_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/json.hpp"
#include "execution/backup_set.hpp"
#include "execution/execution_fixtures.hpp"
#include "execution/step_executor.hpp"
#include "facts/fact_samples.hpp"
#include "fake_tablet.hpp"
#include "host/digest.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using vd::testing::read_file;
using vd::testing::TempDir;
using vd::testing::write_file;

// An odd size, so the image is no whole number of power-of-two blocks and a size rounded to blocks
// would show. The expected text in kNotExact spells out 10007 and has to change together with this
// value.
constexpr std::uint64_t kRootBytes = 10007;

// Stock on slot a with small roots, so that the restore targets slot b.
core::DeviceFacts stock_facts() {
  // Both roots get the small size, because the plan's byte count is compared with the inventory's
  // size for the target slot. Each call returns a fresh copy, so spoiling a set's facts leaves the
  // expected ones alone.
  core::DeviceFacts f = core::samples::clean_paper_pro_facts();
  f.root_a_bytes = f.root_b_bytes = kRootBytes;
  return f;
}

std::string image_bytes() {
  std::string bytes(kRootBytes, '\0');
  // The pattern starts 7, 138, 18 and repeats only after 251 bytes, so neighbouring bytes differ
  // and an image shifted by one byte has other content, not just another length.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// A backup set as the backup step leaves it: the facts of the time, the slot-b image, its sidecar.
struct BackupSet {
  TempDir dir;
  fs::path folder = dir / "run" / "backup";
  core::DeviceFacts facts = stock_facts();
  std::string image = image_bytes();

  // The sidecar holds the digest in lower-case hex, two spaces, the image's file name and a line
  // feed. The refusal cases below vary these parts one at a time.
  BackupSet() {
    fs::create_directories(folder);
    write_file(folder / "inventory.json", core::inventory_file_text(facts));
    write_file(folder / "root_b.img", image);
    write_file(folder / "root_b.img.sha256", sha256_hex(image) + "  root_b.img\n");
  }
  // The check answers with resolved paths, so expected paths are resolved as well; otherwise a
  // temporary directory reached through a link would break the comparisons. The folder must exist
  // when this is called.
  fs::path canonical() const { return fs::canonical(folder); }
  std::string path_of(const std::string& name) const { return (canonical() / name).string(); }
};

// The arguments of one call to the check, with defaults that pass for an intact set. Only the
// folder has no useful default, and a case can change any of them beside the files.
struct Check {
  fs::path primary_set;
  core::DeviceFacts expected = stock_facts();
  std::uint64_t size_bytes = kRootBytes;
  core::Slot slot = core::Slot::B;
};

// Maps each path below the folder to its content, so two snapshots compare equal only if no entry
// was added, removed or altered. The ordered map makes the comparison independent of the order in
// which the directory is listed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The link test has to come first, because is_regular_file follows links: a linked image would
    // otherwise be recorded as a plain file, and a link swapped for a copy would go unnoticed.
    files[entry.path().string()] = entry.is_symlink()
                                       ? "-> " + fs::read_symlink(entry.path()).string()
                                   : entry.is_regular_file() ? read_file(entry.path())
                                                             : std::string("(folder)");
  }
  return files;
}

TEST(RestoreCheck, AnIntactSetOfThisTabletAnswersItsImageWithTheComputedDigest) {
  BackupSet set;
  // What the check does not read may be there: other files, the other slot's image, a stale
  // partial, and a sidecar without its final line feed.
  write_file(set.folder / "notes.txt", "kept by the user");
  write_file(set.folder / "root_a.img", "other slot");
  write_file(set.folder / "root_b.img.partial", "stale");
  write_file(set.folder / "root_b.img.sha256", sha256_hex(set.image) + "  root_b.img");
  // Taken before the link is made; the link is removed again before the second snapshot, so it
  // does not count as a change.
  const auto before = snapshot(set.dir.path());
  // Given through a link and a detour, answered in the resolved folder.
  fs::create_directory_symlink(set.folder, set.dir / "chosen");
  // The path climbs out of the run folder and then goes through the link, yet the answer must name
  // the real backup folder.
  auto answer = check_restore_backup(set.dir / "run" / ".." / "chosen", stock_facts(), kRootBytes,
                                     core::Slot::B);
  ASSERT_TRUE(answer.ok()) << answer.error().joined();
  EXPECT_EQ(answer->path, set.canonical() / "root_b.img");
  EXPECT_EQ(answer->sha256, sha256_hex(set.image));
  fs::remove(set.dir / "chosen");
  EXPECT_EQ(snapshot(set.dir.path()), before);  // the check changes nothing
}

TEST(RestoreCheck, FactsOutsideTheBindingMayDifferAndUnknownInventoryKeysAreIgnored) {
  BackupSet set;
  auto inventory = json::Ordered::parse(read_file(set.folder / "inventory.json"));
  // Added to the parsed JSON rather than to the facts, so the file carries a key that the facts
  // type does not have.
  inventory["written_by_a_later_version"] = true;
  write_file(set.folder / "inventory.json", inventory.dump(2) + "\n");
  core::DeviceFacts now = stock_facts();
  // The fields changed here describe the tablet's condition of the moment: battery, free space,
  // error count, update status, a mount and the updater mask. They can differ between backup and
  // restore on the same tablet, so a difference in them must not turn the backup away.
  now.battery_percent = 31;
  now.home_free_bytes -= 1;
  now.root_a_errors = 2;
  now.swu_status = 4;
  now.root_a_mounted = true;
  now.updater_runtime_masked = false;
  auto answer = check_restore_backup(set.folder, now, kRootBytes, core::Slot::B);
  ASSERT_TRUE(answer.ok()) << answer.error().joined();
  EXPECT_EQ(answer->sha256, sha256_hex(set.image));
}

// Each case spoils one thing; the first failing check names it, with the file-system error beneath
// where the check has one.
using Message = std::function<std::string(const BackupSet&)>;
// The message is a function of the set because most texts contain the temporary folder's path,
// which is known only once the set exists. The spoiling function may change the files, the call's
// arguments or both.
struct Refusal {
  const char* name;
  std::function<void(BackupSet&, Check&)> spoil;
  Message message;
  bool has_cause = false;
};

// Wraps a fixed text for refusals that name no path.
Message text(std::string message) {
  return [message](const BackupSet&) { return message; };
}
// The text around the resolved folder, or around one of its files.
Message about_folder(std::string before, std::string after) {
  return [=](const BackupSet& s) { return before + s.canonical().string() + after; };
}
// Only the folder is resolved, not the file, so the text can also be built for a file that the
// case has removed.
Message about(std::string before, std::string file, std::string after) {
  return [=](const BackupSet& s) { return before + s.path_of(file) + after; };
}
// These constants must stay above the table that copies them: objects at namespace scope are
// initialised in the order they are defined within a source file.
const Message kNotExact = about("backup image ", "root_b.img", " is not exactly 10007 bytes");
const Message kImageMissing = about("backup image ", "root_b.img", " is missing");
const Message kSidecarMissing = about("checksum sidecar ", "root_b.img.sha256", " is missing");
const Message kSidecarMalformed = about("checksum sidecar ", "root_b.img.sha256", " is malformed");
const Message kChecksum = about("backup image ", "root_b.img", " failed its checksum");
const Message kUnreadable = about_folder("cannot read backup inventory in ", "");
const Message kMalformed = about_folder("backup inventory in ", " is malformed");

const std::string kStock = "restore requires a clean stock boot with the inactive root unmounted";
const std::string kBinding =
    "the selected backup does not belong to this exact tablet, running stock slot, and "
    "OS/kernel/Quill baseline";

// Rewrites the inventory through the same writer that made it, so the file stays well formed and
// only the changed fact can cause the refusal.
void set_inventory(BackupSet& set, const core::DeviceFacts& facts) {
  write_file(set.folder / "inventory.json", core::inventory_file_text(facts));
}

// The file moved out of the set, and a link to it left in its place.
void replace_with_link(BackupSet& set, const std::string& name) {
  // The file stays inside the temporary directory, so the link has a valid target with the right
  // content. What gets refused is therefore the link itself, not a missing or wrong file.
  fs::rename(set.folder / name, set.dir / name);
  fs::create_symlink(set.dir / name, set.folder / name);
}

// Only the partial of the file, as an interrupted write leaves it.
void leave_only_partial(BackupSet& set, const std::string& name) {
  fs::rename(set.folder / name, set.folder / (name + ".partial"));
}

void set_sidecar(BackupSet& set, const std::string& text) {
  write_file(set.folder / "root_b.img.sha256", text);
}

// The rows follow the order of the checks: stock state, folder, inventory, binding, plan size,
// image presence and size, sidecar, digest. Moving a check ahead of another can change the text
// that a doubly spoiled row expects.
const Refusal kRefusals[] = {
    // The stock state comes first: the folder is not even looked at (it does not exist).
    {"android running",
     [](BackupSet&, Check& c) {
       // Two things are wrong here on purpose. If the folder were resolved first, the text would
       // be that of the missing folder instead.
       c.expected.android_running = true;
       c.primary_set = "/nonexistent/backup";
     },
     text(kStock)},
    {"root mounted read-write", [](BackupSet&, Check& c) { c.expected.root_read_only = false; },
     text(kStock)},
    {"selector on the other slot",
     [](BackupSet&, Check& c) { c.expected.selected_slot = core::Slot::B; }, text(kStock)},
    {"inactive root mounted", [](BackupSet&, Check& c) { c.expected.root_b_mounted = true; },
     text(kStock)},
    {"folder missing", [](BackupSet& s, Check& c) { c.primary_set = s.dir / "gone"; },
     [](const BackupSet& s) { return "cannot resolve backup set " + (s.dir / "gone").string(); },
     true},
    {"inventory missing", [](BackupSet& s, Check&) { fs::remove(s.folder / "inventory.json"); },
     kUnreadable, true},
    {"inventory only as an interrupted partial",
     [](BackupSet& s, Check&) { leave_only_partial(s, "inventory.json"); }, kUnreadable, true},
    {"inventory is a link", [](BackupSet& s, Check&) { replace_with_link(s, "inventory.json"); },
     kUnreadable, true},
    {"inventory lacks a fact",
     [](BackupSet& s, Check&) {
       // The result is still valid JSON, so this reaches the test for a required fact, while the
       // next case already fails in the parser. Both end in the same text and carry no cause.
       auto inventory = json::Ordered::parse(read_file(s.folder / "inventory.json"));
       inventory.erase("serial_hash");
       write_file(s.folder / "inventory.json", inventory.dump(2) + "\n");
     },
     kMalformed},
    {"inventory is not JSON",
     [](BackupSet& s, Check&) { write_file(s.folder / "inventory.json", "{\"model\":"); },
     kMalformed},
    {"another tablet",
     [](BackupSet& s, Check&) {
       // Only the set's inventory changes; the call's expected facts come from a separate copy and
       // still describe the original tablet.
       s.facts.serial_hash[0] = 'f';
       set_inventory(s, s.facts);
     },
     text(kBinding)},
    {"made while the other slot ran",
     [](BackupSet& s, Check&) {
       // Both slots move together, so the inventory describes a consistent tablet running from
       // slot b and is refused for not matching the present slot a, not for contradicting itself.
       s.facts.running_slot = s.facts.selected_slot = core::Slot::B;
       set_inventory(s, s.facts);
     },
     text(kBinding)},
    {"made before a stock update",
     [](BackupSet& s, Check&) {
       s.facts.os_version = "3.27.1.4";
       set_inventory(s, s.facts);
     },
     text(kBinding)},
    {"another kernel",
     [](BackupSet& s, Check&) {
       s.facts.kernel_release += "+";
       set_inventory(s, s.facts);
     },
     text(kBinding)},
    {"another display library",
     [](BackupSet& s, Check&) {
       s.facts.quill_library_sha256 = std::string(64, 'b');
       set_inventory(s, s.facts);
     },
     text(kBinding)},
    {"another root size bound",
     [](BackupSet& s, Check&) {
       // The inventory now says 10008 bytes while plan and tablet say 10007. The binding text is
       // expected, so the binding is compared before the plan size.
       s.facts.root_b_bytes += 1;
       set_inventory(s, s.facts);
     },
     text(kBinding)},
    {"plan size not the slot's root size",
     [](BackupSet& s, Check& c) {
       // The plan and the image are both cut to 10006 bytes, so they agree with each other. What
       // remains wrong is the plan against the root size of 10007 in the inventory.
       c.size_bytes = kRootBytes - 1;
       write_file(s.folder / "root_b.img", s.image.substr(1));
     },
     text("restore plan target size does not match the bound inventory")},
    {"image missing", [](BackupSet& s, Check&) { fs::remove(s.folder / "root_b.img"); },
     kImageMissing, true},
    {"image only as an interrupted partial",
     [](BackupSet& s, Check&) { leave_only_partial(s, "root_b.img"); }, kImageMissing, true},
    {"only the other slot's image",
     [](BackupSet& s, Check&) {
       // With both files renamed, the image and its sidecar are absent under the slot-b names; the
       // image is the one reported, so it is looked at first.
       fs::rename(s.folder / "root_b.img", s.folder / "root_a.img");
       fs::rename(s.folder / "root_b.img.sha256", s.folder / "root_a.img.sha256");
     },
     kImageMissing, true},
    {"image is a link to a file of the right size",
     [](BackupSet& s, Check&) { replace_with_link(s, "root_b.img"); }, kNotExact},
    {"image is a folder",
     [](BackupSet& s, Check&) {
       // Something does exist under the image's name, so the refusal is about the exact size and
       // carries no file-system error, unlike a missing image.
       fs::remove(s.folder / "root_b.img");
       fs::create_directory(s.folder / "root_b.img");
     },
     kNotExact},
    {"image one byte longer",
     [](BackupSet& s, Check&) { write_file(s.folder / "root_b.img", s.image + "x"); }, kNotExact},
    {"image one byte shorter",
     [](BackupSet& s, Check&) { write_file(s.folder / "root_b.img", s.image.substr(1)); },
     kNotExact},
    {"sidecar missing", [](BackupSet& s, Check&) { fs::remove(s.folder / "root_b.img.sha256"); },
     kSidecarMissing, true},
    {"sidecar only as an interrupted partial",
     [](BackupSet& s, Check&) { leave_only_partial(s, "root_b.img.sha256"); }, kSidecarMissing,
     true},
    {"sidecar is a link", [](BackupSet& s, Check&) { replace_with_link(s, "root_b.img.sha256"); },
     kSidecarMissing, true},
    {"sidecar in upper-case hex",
     [](BackupSet& s, Check&) {
       // The digest's value is right and only its letter case differs, which is enough for the
       // strict sidecar format to refuse it before any digest is compared.
       std::string digest = sha256_hex(s.image);
       for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       set_sidecar(s, digest + "  root_b.img\n");
     },
     kSidecarMalformed},
    {"sidecar names the slot-a image",
     [](BackupSet& s, Check&) { set_sidecar(s, sha256_hex(s.image) + "  root_a.img\n"); },
     kSidecarMalformed},
    {"sidecar with an extra word",
     [](BackupSet& s, Check&) { set_sidecar(s, sha256_hex(s.image) + "  root_b.img  x\n"); },
     kSidecarMalformed},
    {"sidecar without the file name",
     [](BackupSet& s, Check&) { set_sidecar(s, sha256_hex(s.image) + "\n"); }, kSidecarMalformed},
    {"sidecar digest one digit short",
     [](BackupSet& s, Check&) { set_sidecar(s, sha256_hex(s.image).substr(1) + "  root_b.img\n"); },
     kSidecarMalformed},
    {"one changed byte in the image",
     [](BackupSet& s, Check&) {
       // Flips one bit of byte 5003, the middle of the image. The length stays at 10007, so only
       // hashing the content can find it.
       std::string changed = s.image;
       changed[kRootBytes / 2] ^= 1;
       write_file(s.folder / "root_b.img", changed);
     },
     kChecksum},
    {"a well-formed sidecar of other bytes",
     [](BackupSet& s, Check&) { set_sidecar(s, std::string(64, '0') + "  root_b.img\n"); },
     kChecksum},
};

TEST(RestoreCheck, EachSpoiledSetIsRefusedWithTheFirstFailingChecksText) {
  for (const Refusal& refusal : kRefusals) {
    BackupSet set;
    // Each case starts from a new set and default arguments, so no damage carries over to the next
    // one.
    Check check{set.folder};
    refusal.spoil(set, check);
    // Taken after the spoiling, so the comparison covers only what the check itself does, also on
    // the paths where it fails.
    const auto before = snapshot(set.dir.path());
    auto answer =
        check_restore_backup(check.primary_set, check.expected, check.size_bytes, check.slot);
    ASSERT_FALSE(answer.ok()) << refusal.name;
    EXPECT_EQ(answer.error().message(), refusal.message(set)) << refusal.name;
    // A chain longer than one entry means that an underlying error was attached beneath the
    // check's own text.
    EXPECT_EQ(answer.error().chain().size() > 1, refusal.has_cause)
        << refusal.name << ": " << answer.error().joined();
    EXPECT_EQ(snapshot(set.dir.path()), before) << refusal.name;
  }
}

TEST(RestoreCheck, TheStepEntersTheCheckedImageForTheRestoreThatFollows) {
  BackupSet set;
  testing::FakeTablet tablet;
  exec_testing::StepTestClock clock;
  exec_testing::RecordingProgressSink sink;
  StepProgressReporter reporter{"step", sink, 0, 1, 0, 1, 1};
  ExecutionContext execution;
  core::DeviceFacts facts = stock_facts();
  VerifiedArtifactTable artifacts;
  // The context is built around the artifact table that the test also holds, which is how one
  // step's result reaches the next: the check enters the image under a name and the restore looks
  // it up by that name.
  StepContext context{tablet, reporter, execution, facts, artifacts, clock, {}};

  const core::Step check =
      core::steps::VerifyRestoreBackup{core::Slot::B, set.folder, stock_facts(), kRootBytes};
  auto done = execute_step(check, core::transports::Local{}, context);
  ASSERT_TRUE(done.ok()) << done.error().joined();
  EXPECT_EQ(*done, "the selected backup matches this tablet");
  // This name is the key that the restore step below must give; a different one would find no
  // image.
  ASSERT_EQ(artifacts.count("stock root b"), 1u);
  EXPECT_EQ(artifacts.at("stock root b").path, set.canonical() / "root_b.img");
  EXPECT_EQ(artifacts.at("stock root b").sha256, sha256_hex(set.image));
  EXPECT_TRUE(tablet.calls().empty());  // the tablet is not contacted
  ASSERT_FALSE(sink.steps.empty());
  EXPECT_EQ(sink.steps.front().detail, "checking the bound inactive-root backup");

  // The restore then writes exactly the checked image onto the inactive root.
  std::string written;
  // The hook takes the place of the tablet's partition write and keeps the bytes it is handed, so
  // they can be compared with the image in the set.
  tablet.on_write_block_device = [&](std::string_view partition, platform::FileHandle& image,
                                     std::uint64_t byte_count) {
    EXPECT_EQ(partition, "/dev/mmcblk0p3");
    EXPECT_EQ(byte_count, kRootBytes);
    written = testing::read_up_to(image, byte_count);
    return Result<std::uint64_t>(written.size());
  };
  const core::Step restore = core::steps::RestoreInactiveRoot{
      core::Slot::B, core::Slot::B, "/dev/mmcblk0p3", "stock root b", kRootBytes};
  auto restored = execute_step(
      restore, core::transports::StreamToBlockDevice{"/dev/mmcblk0p3", kRootBytes}, context);
  ASSERT_TRUE(restored.ok()) << restored.error().joined();
  EXPECT_EQ(written, set.image);

  // A failing check leaves no entry behind: a restore after it finds nothing to write.
  artifacts.clear();
  // Removing the sidecar is enough to make the same check step fail, although the image itself is
  // still intact and present.
  fs::remove(set.folder / "root_b.img.sha256");
  auto refused = execute_step(check, core::transports::Local{}, context);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(artifacts.empty());
  // The restore does not fall back to the file in the folder: without an entry in the table it
  // stops with an error naming the entry.
  auto nothing = execute_step(
      restore, core::transports::StreamToBlockDevice{"/dev/mmcblk0p3", kRootBytes}, context);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message(), "the verified backup artifact 'stock root b' is missing");
}

}  // namespace
}  // namespace vd::runtime
