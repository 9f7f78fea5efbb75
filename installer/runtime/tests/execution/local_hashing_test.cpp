/*
 * Checks how files on this computer are hashed and staged to the tablet, and what progress is
 * reported on the way. Reports go from a StepProgressReporter into a RecordingSink, where the
 * tests read back their text and fraction. FakeTablet stands in for the device and lists the calls
 * it received, so a test can show that a refusal came before any contact with it. Expected
 * fractions follow from the file sizes chosen here and the 1 MiB piece size, so changing either
 * means working the numbers out again.
 */
#include "execution/local_hashing.hpp"

#include <gtest/gtest.h>

#include "fake_tablet.hpp"
#include "host/digest.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FakeTablet;
using vd::testing::TempDir;

// Keeps the steps in the order they were reported. Milestones are dropped, as no test here looks
// at them.
class RecordingSink : public ProgressSink {
 public:
  void emit_progress_step(ProgressStep step) override { steps.push_back(std::move(step)); }
  void record_operation_milestone(OperationMilestone) override {}
  std::vector<ProgressStep> steps;
};

// The tablet takes every upload, reporting its progress as it goes; `uploads` gets what each one
// was given.
void take_uploads(FakeTablet& tablet, std::vector<std::string>& uploads) {
  // The callback holds a reference to `uploads`, so the vector must outlive the tablet's last
  // upload.
  tablet.on_upload = [&uploads](const fs::path& source, std::string_view path, std::uint32_t mode,
                                std::string_view expected, const ByteProgress& progress) {
    // The views are copied into a string at once, since they need not stay valid after the call.
    // Eight characters of the digest are enough to tell which one was passed, and the mode appears
    // in decimal.
    uploads.push_back(source.filename().string() + " " + std::string(path) + " " +
                      std::to_string(mode) + " " + std::string(expected.substr(0, 8)));
    // Two reports, none and all of it, land on the two ends of whatever range the caller maps the
    // upload to.
    progress(0, 1000);
    progress(1000, 1000);
    return Status();
  };
}

struct Seen {
  std::string detail;
  std::optional<double> fraction;
};
// Reduces each step to its text and fraction and leaves out the rest.
std::vector<Seen> seen(const RecordingSink& sink) {
  std::vector<Seen> out;
  for (const auto& step : sink.steps) out.push_back({step.detail, step.fraction});
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and an
// empty sink.
class LocalHashingTest : public ::testing::Test {
 protected:
  fs::path file_of(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    vd::testing::write_file(path, bytes);
    return path;
  }
  TempDir dir_;
  RecordingSink sink_;
  // The reporter refers to sink_ and so has to be declared after it: members are built in
  // declaration order and destroyed in reverse.
  StepProgressReporter reporter_{"Stage", sink_, 0, 1, 0, 1, 1};
};

TEST_F(LocalHashingTest, PiecesOfOneMebibyteReportTheirTextAndFraction) {
  std::string bytes(2500000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  fs::path path = file_of("image.bin", bytes);
  auto digest = hash_local_file(path, LocalHashProgress::Verifying, &reporter_);
  ASSERT_TRUE(digest.ok()) << digest.error().joined();
  EXPECT_EQ(*digest, sha256_hex(bytes));
  auto reports = seen(sink_);
  // 2,500,000 bytes are two full pieces of 1,048,576 and a rest of 402,848, with one report after
  // each.
  ASSERT_EQ(reports.size(), 3u);
  // The text counts in decimal megabytes and rounds down: 1,048,576 bytes read as 1 MB, and the
  // total of 2.5 million as 2.
  EXPECT_EQ(reports[0].detail, "verifying: 1 of 2 MB");
  // 1,048,576 / 2,500,000 is 0.4194, and two pieces give 0.8389.
  EXPECT_NEAR(*reports[0].fraction, 0.419, 0.0005);
  EXPECT_EQ(reports[1].detail, "verifying: 2 of 2 MB");
  EXPECT_NEAR(*reports[1].fraction, 0.839, 0.0005);
  EXPECT_EQ(reports[2].detail, "verifying: 2 of 2 MB");
  EXPECT_EQ(*reports[2].fraction, 1.0);

  RecordingSink backup_sink;
  StepProgressReporter backup(("Restore"), backup_sink, 0, 1, 0, 1, 1);
  ASSERT_TRUE(hash_local_file(path, LocalHashProgress::RecheckingBackup, &backup).ok());
  ASSERT_EQ(backup_sink.steps.size(), 3u);
  EXPECT_EQ(backup_sink.steps[2].detail, "re-checking the backup: 2 of 2 MB");
  // The re-check covers only the first third of its step, so a finished hash reports 1/3. That is
  // also where restore_write_progress begins, so the bar does not jump between the two.
  EXPECT_NEAR(*backup_sink.steps[2].fraction, 1.0 / 3.0, 1e-12);

  // With no progress kind and no reporter the digest must come out the same.
  EXPECT_EQ(*hash_local_file(path, LocalHashProgress::None, nullptr), sha256_hex(bytes));
}

TEST_F(LocalHashingTest, AnEmptyFileHashesToNoBytesWithoutAReport) {
  auto digest = hash_local_file(file_of("empty", ""), LocalHashProgress::Verifying, &reporter_);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, sha256_hex(""));
  EXPECT_TRUE(sink_.steps.empty());
}

TEST_F(LocalHashingTest, LinksAndMissingFilesAreRefused) {
  fs::path target = file_of("target", "x");
  // The link points to a readable regular file, so the refusal can only be about the link itself
  // and not about what it leads to.
  fs::create_symlink(target, dir_ / "link");
  auto link = hash_local_file(dir_ / "link", LocalHashProgress::None, nullptr);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(),
            (dir_ / "link").string() + " is not a non-redirected regular file");
  EXPECT_FALSE(hash_local_file(dir_ / "missing", LocalHashProgress::None, nullptr).ok());
}

TEST_F(LocalHashingTest, ByteProgressMembersReportTheirTextsWithoutARate) {
  // The numbers sit at the edges of the rounding: 500,000 bytes show as 0 MB and 1,999,999 as 1
  // MB. The last case has a total of 0, which must still give a fraction.
  struct Case {
    ByteProgress callback;
    std::uint64_t done, total;
    const char* detail;
  } cases[] = {
      {verified_upload_progress(reporter_, "host payload"), 500000, 2000000,
       "sending host payload: 0 of 2 MB"},
      {staging_progress(reporter_, "boot writers", 0.2, 0.4), 1999999, 2000000,
       "sending boot writers: 1 of 2 MB"},
      {backup_read_progress(reporter_), 3000000, 4000000,
       "reading stock from the tablet: 3 of 4 MB"},
      {clone_progress(reporter_), 1, 2, "cloning stock directly on the tablet: 0 of 0 MB"},
      {running_root_hash_progress(reporter_), 9, 9, "hashing the running stock root: 0 of 0 MB"},
      {cloned_root_hash_progress(reporter_), 0, 9, "hashing the cloned inactive root: 0 of 0 MB"},
      {restore_write_progress(reporter_), 0, 9, "writing inactive slot: 0 of 0 MB"},
      {restored_hash_progress(reporter_, "/dev/mmcblk0p3"), 0, 0,
       "hashing restored /dev/mmcblk0p3: 0 of 0 MB"},
  };
  // The sink is emptied before each callback so that the count of one belongs to this case alone.
  for (Case& c : cases) {
    sink_.steps.clear();
    c.callback(c.done, c.total);
    ASSERT_EQ(sink_.steps.size(), 1u) << c.detail;
    EXPECT_EQ(sink_.steps[0].detail, c.detail);
    EXPECT_TRUE(sink_.steps[0].fraction.has_value());
    // Each callback is called just once here, and a single report carries no rate.
    EXPECT_EQ(sink_.steps[0].bytes_per_second, std::nullopt);
  }
  sink_.steps.clear();
  stage_observer_progress(reporter_)("checking the slot");
  ASSERT_EQ(sink_.steps.size(), 1u);
  EXPECT_EQ(sink_.steps[0].detail, "checking the slot");
  // An observer passes on text alone, so there is no fraction to show.
  EXPECT_EQ(sink_.steps[0].fraction, std::nullopt);
}

TEST_F(LocalHashingTest, EachMemberAsksForItsOwnFraction) {
  // Members that also need a label or a range are wrapped in lambdas, so all of them can be made
  // from a reporter in the same way.
  struct Case {
    std::function<ByteProgress(StepProgressReporter&)> make;
    std::uint64_t done, total;
    double fraction;
  } cases[] = {
      {[](StepProgressReporter& r) { return verified_upload_progress(r, "x"); }, 1, 4, 0.45},
      {[](StepProgressReporter& r) { return staging_progress(r, "x", 0.23, 0.59); }, 1, 2, 0.41},
      {backup_read_progress, 1, 4, 0.25},
      {clone_progress, 1, 4, 0.25},
      {running_root_hash_progress, 4, 4, 0.5},
      {cloned_root_hash_progress, 1, 4, 0.625},
      {restore_write_progress, 0, 4, 1.0 / 3.0},
      {[](StepProgressReporter& r) { return restored_hash_progress(r, "/dev/p"); }, 3, 4, 0.75},
  };
  // Each case gets a reporter and sink of its own, so nothing reported earlier can affect its
  // fraction. Halfway through 0.23 to 0.59 is 0.23 + 0.36 / 2 = 0.41. The running root's hash ends
  // at 0.5 and the clone's goes on from there: a quarter of the remaining half gives 0.625.
  for (const Case& c : cases) {
    RecordingSink sink;
    StepProgressReporter fresh("Step", sink, 0, 1, 0, 1, 1);
    c.make(fresh)(c.done, c.total);
    ASSERT_EQ(sink.steps.size(), 1u);
    EXPECT_NEAR(*sink.steps[0].fraction, c.fraction, 1e-12) << sink.steps[0].detail;
  }
}

TEST_F(LocalHashingTest, StagingChecksEverythingOnThisComputerBeforeTheTablet) {
  const std::string bytes(1500000, 'p');
  fs::path path = file_of("payload.tar", bytes);
  const std::string digest = sha256_hex(bytes);
  VerifiedArtifactTable table{{"host payload", {path, digest}}};
  // The first label is not in the table although the digest is right; the second label is there
  // but the digest asked for differs from the table's. Each case so reaches one refusal only.
  struct Case {
    const char* label;
    std::string expected;
    std::string error;
  } cases[] = {
      {"boot writers", digest, "boot writers was not downloaded"},
      {"host payload", sha256_hex("other"), "host payload is not bound to the signed plan digest"},
  };
  for (const Case& c : cases) {
    FakeTablet tablet;
    auto status = stage_verified_artifact(
        reporter_, tablet, table,
        {.label = c.label, .destination = "/tmp/p", .expected_sha256 = c.expected});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().joined(), c.error);
    // An empty call list means that not even the remote digest was asked for.
    EXPECT_TRUE(tablet.calls().empty());
  }
  // Changed on disk after it was verified.
  vd::testing::write_file(path, bytes + "!");
  FakeTablet tablet;
  // Table and request still agree on the old digest, so only hashing the file again can notice the
  // added byte.
  auto changed = stage_verified_artifact(
      reporter_, tablet, table,
      {.label = "host payload", .destination = "/tmp/p", .expected_sha256 = digest});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().joined(),
            "host payload changed after it was verified; refusing to stage it");
  EXPECT_TRUE(tablet.calls().empty());
}

TEST_F(LocalHashingTest, StagingSendsUnlessTheSameContentIsThereAndKeepsToItsRange) {
  const std::string bytes(1500000, 'q');
  fs::path path = file_of("payload.tar", bytes);
  const std::string digest = sha256_hex(bytes);
  VerifiedArtifactTable table{{"host payload", {path, digest}}};
  // The range is 0.6 wide. Hashing takes its first 30 percent, up to 0.05 + 0.18 = 0.23, and the
  // upload goes on to 90 percent, 0.05 + 0.54 = 0.59. The end itself is left for the closing
  // report.
  const StagingRequest request{.label = "host payload",
                               .destination = "/home/root/p.tar",
                               .expected_sha256 = digest,
                               .mode = 0444,
                               .start = 0.05,
                               .end = 0.65};

  FakeTablet tablet;
  std::vector<std::string> uploads;
  take_uploads(tablet, uploads);
  // A file with other content is already at the destination, so it has to be replaced.
  tablet.remote_digest = sha256_hex("tampered");
  ASSERT_TRUE(stage_verified_artifact(reporter_, tablet, table, request).ok());
  EXPECT_EQ(tablet.calls(),
            (std::vector<std::string>{"digest /home/root/p.tar", "upload /home/root/p.tar"}));
  // 292 is octal 0444 in decimal, which shows that the requested mode reached the upload
  // unchanged.
  EXPECT_EQ(uploads,
            std::vector<std::string>{"payload.tar /home/root/p.tar 292 " + digest.substr(0, 8)});
  auto reports = seen(sink_);
  // Two reports come from hashing 1.5 MB in 1 MiB pieces, two from the fake upload, and one closes
  // the step.
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].detail, "checking host payload: 1 of 1 MB");
  EXPECT_NEAR(*reports[0].fraction, 0.05 + (1048576.0 / 1500000.0) * 0.18, 1e-9);
  EXPECT_NEAR(*reports[1].fraction, 0.23, 1e-9);
  EXPECT_EQ(reports[2].detail, "sending host payload: 0 of 0 MB");
  EXPECT_NEAR(*reports[2].fraction, 0.23, 1e-9);
  EXPECT_NEAR(*reports[3].fraction, 0.59, 1e-9);
  EXPECT_EQ(reports[4].detail, "host payload staged and verified");
  EXPECT_NEAR(*reports[4].fraction, 0.65, 1e-9);

  RecordingSink again_sink;
  StepProgressReporter again("Stage", again_sink, 0, 1, 0, 1, 1);
  FakeTablet staged;
  staged.remote_digest = digest;
  ASSERT_TRUE(stage_verified_artifact(again, staged, table, request).ok());
  // When the tablet already has the digest, asking for it is the only call and nothing is sent.
  // The local file is still hashed first.
  EXPECT_EQ(staged.calls(), std::vector<std::string>{"digest /home/root/p.tar"});
  EXPECT_EQ(again_sink.steps.back().detail, "host payload is already staged");
  EXPECT_NEAR(*again_sink.steps.back().fraction, 0.65, 1e-9);

  // With the end below the start every report but the last one sits at the start.
  RecordingSink flat_sink;
  StepProgressReporter flat("Stage", flat_sink, 0, 1, 0, 1, 1);
  FakeTablet fresh;
  take_uploads(fresh, uploads);
  // A reversed range must not make the progress run backwards, so the inner bounds are held at the
  // start.
  StagingRequest backwards = request;
  backwards.start = 0.5;
  backwards.end = 0.4;
  ASSERT_TRUE(stage_verified_artifact(flat, fresh, table, backwards).ok());
  ASSERT_EQ(flat_sink.steps.size(), 5u);
  // Written as i + 1 < size() to leave out the closing report, which goes to the end and not the
  // start.
  for (std::size_t i = 0; i + 1 < flat_sink.steps.size(); ++i)
    EXPECT_DOUBLE_EQ(*flat_sink.steps[i].fraction, 0.5);
}

}  // namespace
}  // namespace vd::runtime
