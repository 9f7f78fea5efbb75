// Verified artifacts staged on the simulated tablet: a copy on the tablet that differs from the
// verified content is never taken as staged, and a host file changed since its verification is
// refused before anything is sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "device/tablet_session.hpp"
#include "execution/local_hashing.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

namespace fs = std::filesystem;

class CountingSink : public runtime::ProgressSink {
 public:
  void emit_progress_step(runtime::ProgressStep step) override { details.push_back(step.detail); }
  void record_operation_milestone(runtime::OperationMilestone) override {}
  std::vector<std::string> details;
  bool sent() const {
    for (const auto& d : details) {
      if (d.rfind("sending ", 0) == 0) return true;
    }
    return false;
  }
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StagingBench, ATamperedStagedFileIsNotTakenAsStagedAndATamperedHostFileIsRefused) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = TabletBench::start(Scenario::paper_pro());
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  ClientScope scope = (*bench)->enter_client();
  auto session = runtime::connect_tablet(kTabletAddress, "root",
                                         runtime::TabletCredentials((*bench)->password()),
                                         (*bench)->host_key_fingerprint(), nullptr, {});
  ASSERT_TRUE(session.ok()) << session.error().joined();

  const fs::path local = fs::temp_directory_path() / ("vd-stage-" + std::to_string(::getpid()));
  std::string bytes(3 * 1048576 + 17, '\0');
  std::mt19937 generator(7);
  for (char& c : bytes) c = static_cast<char>(generator());
  std::ofstream(local, std::ios::binary) << bytes;
  const std::string digest = runtime::sha256_hex(bytes);
  const runtime::VerifiedArtifactTable table{{"host payload", {local, digest}}};
  const runtime::StagingRequest request{
      .label = "host payload",
      .destination = "/home/root/.local/share/verdane/payload.tar",
      .expected_sha256 = digest,
      .mode = 0444};
  auto stage = [&](CountingSink& sink) {
    runtime::StepProgressReporter reporter("Stage", sink, 0, 1, 0, 1, 1);
    return runtime::stage_verified_artifact(reporter, *session, table, request);
  };
  const fs::path on_host = (*bench)->host_path(request.destination);

  CountingSink first;
  ASSERT_TRUE(stage(first).ok());
  EXPECT_TRUE(first.sent());
  EXPECT_EQ(first.details.back(), "host payload staged and verified");
  EXPECT_EQ(read_all(on_host), bytes);

  CountingSink again;
  ASSERT_TRUE(stage(again).ok());
  EXPECT_FALSE(again.sent());
  EXPECT_EQ(again.details.back(), "host payload is already staged");

  // Four bytes changed on the tablet: that copy is not the verified artifact and is replaced.
  auto tampered = (*bench)->run_on_tablet("printf XXXX | dd of=" + request.destination +
                                          " bs=1 seek=1000 conv=notrunc 2>/dev/null");
  ASSERT_TRUE(tampered.ok());
  ASSERT_NE(read_all(on_host), bytes);
  CountingSink repaired;
  ASSERT_TRUE(stage(repaired).ok());
  EXPECT_TRUE(repaired.sent());
  EXPECT_EQ(repaired.details.back(), "host payload staged and verified");
  EXPECT_EQ(read_all(on_host), bytes);

  // The host file changed since it was verified: refused, and the tablet keeps its copy.
  std::string changed = bytes;
  changed[5] ^= 1;
  std::ofstream(local, std::ios::binary | std::ios::trunc) << changed;
  CountingSink refused;
  auto status = stage(refused);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().joined(),
            "host payload changed after it was verified; refusing to stage it");
  EXPECT_FALSE(refused.sent());
  EXPECT_EQ(read_all(on_host), bytes);
  fs::remove(local);
}

}  // namespace
}  // namespace vd::tablet_bench
