// A large artifact (2 GiB by default) downloaded from the TLS bench by the installer's artifact
// download and by the curl command line, in the same run and from the same server: rates, their
// ratio, the verification's share of the installer's time and its peak memory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "execution/artifact_download.hpp"
#include "execution/local_hashing.hpp"
#include "tls_bench.hpp"

namespace {

namespace fs = std::filesystem;
using vd::bench::Clock;

// Takes its timestamps from the text of the progress steps, matched by prefix. The prefixes must
// agree with the wording that the download reports: if either stops matching, its time stays empty
// and the run counts as failed.
class TimingSink : public vd::runtime::ProgressSink {
 public:
  void emit_progress_step(vd::runtime::ProgressStep step) override {
    // The first match is kept, so further verification steps do not move the start of the phase.
    if (!verifying && step.detail.rfind("verifying download", 0) == 0) verifying = Clock::now();
    // Overwritten by each matching step, so after the run it holds the time of the last one.
    if (step.detail.rfind("downloading: ", 0) == 0) last_piece = Clock::now();
  }
  std::optional<Clock::time_point> last_piece;
  void record_operation_milestone(vd::runtime::OperationMilestone) override {}
  std::optional<Clock::time_point> verifying;
};

// Fills the file with a pseudo-random sequence from a fixed seed, the same in each run of the
// bench. It writes whole blocks of 131072 * 8 = 1048576 bytes, so bytes must be a multiple of 1
// MiB to be met exactly: 1,500,000 would give a file of 2,097,152. The caller multiplies a MiB
// count, which keeps to this.
bool make_artifact(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(131072);
  // The xorshift steps below need a nonzero state, because zero would map to itself and fill the
  // file with zeros.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  // A failed write stays recorded in the stream's state, so one test after the loop covers the
  // writes before it.
  return static_cast<bool>(out);
}

// The three times are cumulative and share one start, so a single phase is the difference of two
// neighbours.
struct OursRun {
  // Until the last piece was written, until the file was on the disk, until verified.
  double transfer_s = 0, synced_s = 0, total_s = 0;
  // Growth of a high-water mark for the whole process: a later run that stays below an earlier
  // peak shows 0, which is why main keeps the largest value of the rounds.
  long peak_growth_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const fs::path folder =
      fs::path(argc > 2 ? argv[2] : "/var/tmp") / ("vd-download-bench-" + std::to_string(getpid()));
  const std::uint64_t bytes = size_mib * 1048576;
  fs::create_directories(folder / "served");
  const fs::path source = folder / "served" / "artifact.bin";
  if (!make_artifact(source, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  // Hashed once before the timed runs; each download is then given this digest as the expected
  // one.
  auto digest = vd::runtime::hash_local_file(source, vd::runtime::LocalHashProgress::None, nullptr);
  if (!digest.ok()) return 1;

  // The certificate names the address used in the URL. Its CA reaches the installer's client as
  // PEM text and curl as a file, so both can check the server.
  auto certificates = vd::testing::TestCertificates::generate({"127.0.0.1"});
  const fs::path ca = folder / "ca.pem";
  std::ofstream(ca) << certificates.ca_pem;
  vd::testing::HttpsServer server(certificates);
  server.route("/artifact.bin", vd::testing::ScriptedResponse{.body_file = source.string()});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/artifact.bin";

  auto run_ours = [&]() -> std::optional<OursRun> {
    // Context and client are made anew for each run, as curl is a new process each time.
    vd::runtime::ExecutionContext context;
    context.downloads_folder = folder / "downloads";
    context.cancel = vd::runtime::OperationCancelToken();
    vd::runtime::HttpsClientSeams seams;
    seams.root_certificates_pem = certificates.ca_pem;
    // Answers each lookup with "not set", so that variables of the host do not reach the client
    // through this seam.
    seams.environment = [](const char*) { return std::optional<std::string>(); };
    auto client = vd::runtime::create_artifact_client(seams);
    if (!client.ok()) return std::nullopt;
    TimingSink sink;
    vd::runtime::StepProgressReporter reporter("Download", sink, 0, 1, 0, 1, 1);
    // Read after the client exists, so its creation counts neither in the memory growth nor in the
    // time.
    const long rss_before = vd::bench::peak_rss_kib();
    auto start = Clock::now();
    auto path = vd::runtime::download_artifact(context, reporter, url, *digest, bytes, *client);
    auto end = Clock::now();
    // Both timestamps are dereferenced below, so a download that succeeded without reporting them
    // is refused too.
    if (!path.ok() || !sink.verifying || !sink.last_piece) {
      std::fprintf(stderr, "download failed: %s\n",
                   path.ok() ? "no verification" : path.error().joined().c_str());
      return std::nullopt;
    }
    // With the last piece at 10 s, verification starting at 12 s and the return at 15 s, the
    // fields are 10, 12 and 15. The shares printed at the end are then 2/15 = 13.3 % for the fsync
    // and 3/15 = 20 % for verification.
    OursRun run{vd::bench::seconds_between(start, *sink.last_piece),
                vd::bench::seconds_between(start, *sink.verifying),
                vd::bench::seconds_between(start, end), vd::bench::peak_rss_kib() - rss_before};
    // The next run must transfer the artifact again and not meet this one's file.
    fs::remove_all(context.downloads_folder);
    return run;
  };
  struct CurlRun {
    double transfer_s = 0, synced_s = 0, with_digest_s = 0;
  };
  auto run_curl = [&]() -> std::optional<CurlRun> {
    const fs::path out = folder / "curl.bin";
    const std::string command =
        "curl -sS --http1.1 --cacert '" + ca.string() + "' -o '" + out.string() + "' '" + url + "'";
    // This time includes starting the shell and curl, not just the transfer.
    auto start = Clock::now();
    int status = std::system(command.c_str());
    double seconds = vd::bench::seconds_since(start);
    // What the installer does after its transfer, done by hand: the file to the disk, then its
    // SHA-256 by openssl.
    int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    // fsync works on the file and not on one descriptor's writes, so a read-only descriptor opened
    // afterwards also flushes what curl wrote.
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    double synced = vd::bench::seconds_since(start);
    const std::string check = "openssl dgst -sha256 '" + out.string() + "' >/dev/null";
    int check_status = std::system(check.c_str());
    double with_digest = vd::bench::seconds_since(start);
    std::error_code ec;
    // On an error file_size returns the largest value of its type, which does not equal the
    // expected size, so a missing file fails here as well.
    bool whole = fs::file_size(out, ec) == bytes;
    fs::remove(out, ec);
    // Tested after the removal, so that a failed run leaves no large file behind.
    if (status != 0 || check_status != 0 || !whole) return std::nullopt;
    return CurlRun{seconds, synced, with_digest};
  };

  std::optional<OursRun> best;
  std::optional<CurlRun> curl_best;
  long peak_growth = 0;
  for (int round = 0; round < 3; ++round) {
    // Alternating which goes first, so that neither always meets the other's write-back.
    std::optional<OursRun> ours;
    std::optional<CurlRun> curl;
    if (round % 2 == 0) {
      ours = run_ours();
      curl = run_curl();
    } else {
      curl = run_curl();
      ours = run_ours();
    }
    if (!ours || !curl) {
      fs::remove_all(folder);
      return 1;
    }
    peak_growth = std::max(peak_growth, ours->peak_growth_kib);
    // A run is kept as a whole, so its phases belong together. Ours is chosen by total time and
    // curl's by transfer alone: of curl runs with 4.0 s transfer and 9.0 s with digest, and 4.2 s
    // and 8.0 s, the first is kept and 9.0 s is printed.
    if (!best || ours->total_s < best->total_s) best = ours;
    if (!curl_best || curl->transfer_s < curl_best->transfer_s) curl_best = curl;
  }
  fs::remove_all(folder);

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("artifact             %llu MiB, best of 3 runs each, in alternating order\n",
              static_cast<unsigned long long>(size_mib));
  // The rates are cumulative too: the second and third lines divide the same size by the time up
  // to the end of that phase. 2048 MiB are 2147.5 MB, so 10 s gives 214.7 MB/s.
  std::printf("ours: transfer       %8.1f MB/s\n", mb / best->transfer_s);
  std::printf("ours: + fsync        %8.1f MB/s\n", mb / best->synced_s);
  std::printf("ours: + verification %8.1f MB/s\n", mb / best->total_s);
  std::printf("curl: transfer       %8.1f MB/s\n", mb / curl_best->transfer_s);
  std::printf("curl: + fsync        %8.1f MB/s\n", mb / curl_best->synced_s);
  std::printf("curl: + openssl dgst %8.1f MB/s\n", mb / curl_best->with_digest_s);
  // Curl's time over ours, so a value above 1 means that the installer was faster.
  std::printf("ratio, transfer      %.3f\n", curl_best->transfer_s / best->transfer_s);
  std::printf("ratio, + fsync       %.3f\n", curl_best->synced_s / best->synced_s);
  std::printf("ratio, whole         %.3f  (ours whole against curl's transfer: %.3f)\n",
              curl_best->with_digest_s / best->total_s, curl_best->transfer_s / best->total_s);
  std::printf("ours: fsync share    %.1f %%\n",
              100.0 * (best->synced_s - best->transfer_s) / best->total_s);
  std::printf("ours: verify share   %.1f %%\n",
              100.0 * (best->total_s - best->synced_s) / best->total_s);
  std::printf("peak memory growth   %ld KiB\n", peak_growth);
  return 0;
}
