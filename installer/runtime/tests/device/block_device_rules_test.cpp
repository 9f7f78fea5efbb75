// The block-device commands, the hash script (run under BusyBox sh and dash against a file) and
// the consumer of the remote hash's output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/block_devices.hpp"
#include "host/digest.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Verdict = HashStream::Verdict;

// Has the form the stream accepts: 64 hex digits, all letters in lower case.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a progress line as the hash script prints it. The newline matters, since the stream
// treats a marker without one as ordinary text.
std::string marker(const std::string& number) {
  return std::string(kHashProgressMarker) + number + "\n";
}

TEST(BlockDeviceRules, CommandsAreTheFixedDdInvocations) {
  EXPECT_EQ(read_block_command("/dev/mmcblk0p3"), "dd if=/dev/mmcblk0p3 bs=1M");
  EXPECT_EQ(write_block_command("/dev/mmcblk0p2"),
            "dd of=/dev/mmcblk0p2 bs=1M conv=fsync 2>/dev/null");
  // Offsets and counts are in MiB because of bs=1M. Skip and seek are equal, so the 36 MiB land at
  // the position they came from, and notrunc leaves the rest of the target in place.
  EXPECT_EQ(clone_run_command("/dev/mmcblk0p2", "/dev/mmcblk0p3", 64, 36),
            "dd if=/dev/mmcblk0p2 of=/dev/mmcblk0p3 bs=1M skip=64 seek=64 count=36 conv=notrunc "
            "2>/dev/null");
}

TEST(BlockDeviceRules, HashScriptIsTheTemplateWithItsArguments) {
  const std::string script = render_hash_script(40, "/dev/mmcblk0p3");
  std::vector<std::string> lines;
  std::istringstream in(script);
  // getline drops the newline at the end of each line and adds no empty last line, so the final
  // newline needs its own check below.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(script.back(), '\n');
  EXPECT_EQ(lines[0], "set -eu");
  EXPECT_EQ(lines[1], "fifo=/tmp/vd-installer-hash.$$");
  // The size appears twice, as the loop's limit and in the remaining count; both must be filled in
  // with the same number.
  EXPECT_EQ(lines[16], "    while test \"$offset\" -lt 40; do");
  EXPECT_EQ(lines[17], "        remaining=$((40 - offset))");
  EXPECT_EQ(lines[18], "        count=16");
  EXPECT_EQ(lines[20],
            "        dd if=/dev/mmcblk0p3 bs=1M skip=\"$offset\" count=\"$count\" 2>/dev/null");
  EXPECT_EQ(lines[22], "        printf 'VDINSTALLER_HASH_PROGRESS %s\\n' \"$offset\" >&2");
  EXPECT_EQ(lines[26], "digest=\"$(sha256sum < \"$fifo\" | cut -d' ' -f1)\"");
  EXPECT_EQ(lines[31], "printf '%s\\n' \"$digest\"");
}

struct ShellRun {
  pid_t pid = -1;  // the script's shell, whose $$ names its FIFO
  // Exit status, or -1 when the process was ended by a signal.
  int status = -1;
  std::string out, err;
};

// Uses fork and exec directly because the caller needs the pid: exec keeps it, so it equals the
// script's $$. Both output files are rewritten on each run, and their text is read only after the
// process has ended.
ShellRun run_shell(const std::vector<std::string>& argv, const fs::path& dir) {
  const fs::path out = dir / "out", err = dir / "err";
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the cleanup and the buffered output copied from
    // the test program, and 127 is the status shells use for a command that was not found.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// The parameter is the start of the command line; the test appends the script's path.
class HashScriptShells : public ::testing::TestWithParam<std::vector<std::string>> {};

// The script hashes exactly the asked MiB of its source in 16 MiB runs, with one marker per run,
// and leaves no FIFO behind.
TEST_P(HashScriptShells, HashesTheFirstMiBsAndReportsEachRun) {
  const fs::path dir = fs::temp_directory_path() / ("vd-hash-script-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "partition";
  // One MiB more than the script is asked to hash, so reading to the end of the file would give a
  // different digest.
  std::string bytes(41 * kBlockMiB, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(source, std::ios::binary) << bytes;
  const fs::path script = dir / "hash.sh";
  std::ofstream(script) << render_hash_script(40, source.string());

  std::vector<std::string> argv = GetParam();
  if (!fs::exists(argv[0])) GTEST_SKIP() << argv[0] << " is not installed";
  argv.push_back(script.string());
  ShellRun run = run_shell(argv, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, sha256_hex(std::string_view(bytes).substr(0, 40 * kBlockMiB)) + "\n");
  // Markers count the total so far, not the size of each run: 40 MiB is read as 16, 16 and 8,
  // which gives 16, 32 and 40.
  EXPECT_EQ(run.err, marker("16") + marker("32") + marker("40"));
  EXPECT_FALSE(fs::exists("/tmp/vd-installer-hash." + std::to_string(run.pid)));

  // A source that cannot be read fails the script with its status and still removes the FIFO.
  std::ofstream(script) << render_hash_script(16, (dir / "absent").string());
  argv.back() = script.string();
  ShellRun missing = run_shell(argv, dir);
  EXPECT_NE(missing.status, 0);
  EXPECT_FALSE(fs::exists("/tmp/vd-installer-hash." + std::to_string(missing.pid)));
  fs::remove_all(dir);
}

// BusyBox needs the tool's name as its first argument, while dash is the shell itself.
INSTANTIATE_TEST_SUITE_P(Shells, HashScriptShells,
                         ::testing::Values(std::vector<std::string>{"/bin/busybox", "sh"},
                                           std::vector<std::string>{"/usr/bin/dash"}));

TEST(BlockDeviceRules, HashScriptPassesShellcheck) {
  if (!fs::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  const fs::path dir = fs::temp_directory_path() / ("vd-hash-check-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "hash.sh") << render_hash_script(3338, "/dev/mmcblk0p2");
  // The script has no interpreter line, so the dialect is given with -s. shellcheck prints its
  // findings on standard output, which is why that text is shown on failure.
  ShellRun run = run_shell({"/usr/bin/shellcheck", "-s", "sh", (dir / "hash.sh").string()}, dir);
  EXPECT_EQ(run.status, 0) << run.out;
  fs::remove_all(dir);
}

// Each case has either a value or an error. The largest accepted number is the 64-bit maximum, and
// one more overflows. A single plus is skipped, so a lone plus counts as empty and a second one is
// an invalid digit. Nothing is trimmed: a leading space or a trailing carriage return is an error.
TEST(BlockDeviceRules, MarkerNumbersAreUnsignedDecimalsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* error;
  } cases[] = {
      {"16", 16, nullptr},
      {"+16", 16, nullptr},
      {"0", 0, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"1a6", std::nullopt, "invalid digit found in string"},
      {"16\r", std::nullopt, "invalid digit found in string"},
      {" 16", std::nullopt, "invalid digit found in string"},
      {"++16", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_marker_number(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().joined(), c.error) << c.text;
    }
  }
}

// Feeds standard-error packets and records every progress call.
struct Fed {
  // One pair per progress call: bytes done, then bytes in total.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  Verdict verdict = Verdict::kContinue;
};
// Stops at the first verdict other than kContinue, so later packets are not delivered. The verdict
// returned is that of the last packet delivered, and an empty list leaves it at kContinue.
Fed feed(HashStream& stream, const std::vector<std::string>& packets) {
  Fed fed;
  ByteProgress progress = [&](std::uint64_t done, std::uint64_t total) {
    fed.calls.emplace_back(done, total);
  };
  for (const auto& packet : packets) {
    fed.verdict = stream.on_stderr(packet, progress);
    if (fed.verdict != Verdict::kContinue) break;
  }
  return fed;
}

TEST(HashStream, FortyMiBGivesThreeMarkersAndTheDigest) {
  HashStream stream(40 * kBlockMiB);
  Fed fed = feed(stream, {marker("16") + marker("32"), marker("40")});
  EXPECT_EQ(fed.verdict, Verdict::kContinue);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Markers carry MiB while progress is reported in bytes: 16 times 1048576 is 16777216, out of
  // 41943040 for 40 MiB.
  EXPECT_THAT(fed.calls,
              ElementsAre(P{16777216, 41943040}, P{33554432, 41943040}, P{41943040, 41943040}));
  // Blanks around the digest are accepted and do not appear in the result.
  EXPECT_EQ(stream.on_stdout("  " + kDigest + "\n"), Verdict::kContinue);
  stream.on_exit_status(0);
  auto digest = stream.finish("/dev/mmcblk0p3");
  ASSERT_TRUE(digest.ok()) << digest.error().joined();
  EXPECT_EQ(*digest, kDigest);
}

TEST(HashStream, AMarkerSplitAcrossPacketsIsAssembledFirst) {
  HashStream stream(16 * kBlockMiB);
  const std::string whole = marker("+16");
  // The cuts after 10 and 27 characters fall inside the marker's word and just after the plus
  // sign, so no single packet holds a usable marker. Progress must be reported once, and no piece
  // may end up in the diagnostic text.
  Fed fed = feed(stream, {whole.substr(0, 10), whole.substr(10, 17), whole.substr(27)});
  ASSERT_EQ(fed.calls.size(), 1u);
  EXPECT_EQ(fed.calls[0].first, 16 * kBlockMiB);
  EXPECT_EQ(stream.diagnostic_text(), "");
}

TEST(HashStream, MarkerNumbersOutsideTheRulesFail) {
  struct Case {
    std::vector<std::string> packets;
    const char* error;
  } cases[] = {
      {{marker("")},
       "tablet returned an invalid hash-progress marker: cannot parse integer from "
       "empty string"},
      {{marker("-16")},
       "tablet returned an invalid hash-progress marker: invalid digit found in "
       "string"},
      {{marker("1x")},
       "tablet returned an invalid hash-progress marker: invalid digit found in "
       "string"},
      {{marker("32"), marker("16")}, "tablet returned an out-of-range hash-progress marker"},
      {{marker("48")}, "tablet returned an out-of-range hash-progress marker"},
  };
  // Progress may not go back, as in 32 followed by 16, nor pass the size of the stream, as 48 does
  // with 40 MiB. A fresh stream is used for each case because the last count is kept in it.
  for (const Case& c : cases) {
    HashStream stream(40 * kBlockMiB);
    Fed fed = feed(stream, c.packets);
    EXPECT_EQ(fed.verdict, Verdict::kFail) << c.error;
    EXPECT_EQ(stream.failure().joined(), c.error);
  }
  // A repeated count is accepted and reported again.
  HashStream stream(40 * kBlockMiB);
  Fed fed = feed(stream, {marker("16"), marker("16")});
  EXPECT_EQ(fed.verdict, Verdict::kContinue);
  EXPECT_EQ(fed.calls.size(), 2u);
}

TEST(HashStream, AFinalMarkerWithoutNewlineIsDiagnosticTextAndTheCountFallsShort) {
  HashStream stream(32 * kBlockMiB);
  // The second marker never gets its newline, so the count stays at 16 although the text says 32,
  // and a valid digest with status 0 does not make up for that.
  Fed fed = feed(stream, {marker("16"), std::string(kHashProgressMarker) + "32"});
  EXPECT_EQ(fed.calls.size(), 1u);
  ASSERT_EQ(stream.on_stdout(kDigest + "\n"), Verdict::kContinue);
  stream.on_exit_status(0);
  auto digest = stream.finish("/dev/mmcblk0p2");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().joined(), "tablet hashed only 16 of 32 MiB before reporting success");
  EXPECT_EQ(stream.diagnostic_text(), std::string(kHashProgressMarker) + "32");
}

TEST(HashStream, TheEndOfTheStreamDecidesInItsOrder) {
  // The checks come in a fixed order: missing exit status, nonzero status, short count, then the
  // digest's form. The first case has a full count and a good digest and still fails for its
  // missing status. In the second, the marker is taken out of the quoted error text and only the
  // outer blanks are trimmed, so the indent before the second line stays.
  struct Case {
    std::optional<std::uint32_t> status;
    std::vector<std::string> stderr_packets;
    std::string stdout_text;
    const char* error;  // nullptr: the digest
  } cases[] = {
      {std::nullopt, {marker("16")}, kDigest, "remote hash ended without an exit status"},
      {1,
       {"dd: can't open\n", marker("16"), "  second line  \n"},
       "",
       "hashing /dev/mmcblk0p2 failed with status 1: dd: can't open\n  second line"},
      {0, {}, kDigest, "tablet hashed only 0 of 16 MiB before reporting success"},
      {0, {marker("16")}, kDigest + "\n", nullptr},
      {0, {marker("16")}, "\t" + kDigest + " \n\n", nullptr},
      {0,
       {marker("16")},
       "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       "tablet returned a malformed SHA-256 digest"},
      {0, {marker("16")}, kDigest.substr(1), "tablet returned a malformed SHA-256 digest"},
      {0,
       {marker("16")},
       kDigest + "\n" + kDigest + "\n",
       "tablet returned a malformed SHA-256 digest"},
      {0, {marker("16")}, std::string(1024, 'a'), "tablet returned a malformed SHA-256 digest"},
  };
  for (const Case& c : cases) {
    HashStream stream(16 * kBlockMiB);
    feed(stream, c.stderr_packets);
    ASSERT_EQ(stream.on_stdout(c.stdout_text), Verdict::kContinue);
    // Without a status the call is left out altogether, which is what a connection that ended
    // early looks like to the stream.
    if (c.status) stream.on_exit_status(*c.status);
    auto digest = stream.finish("/dev/mmcblk0p2");
    if (c.error) {
      ASSERT_FALSE(digest.ok()) << c.error;
      EXPECT_EQ(digest.error().joined(), c.error);
    } else {
      ASSERT_TRUE(digest.ok()) << digest.error().joined();
      EXPECT_EQ(*digest, kDigest);
    }
  }
}

TEST(HashStream, StandardOutputIsBoundedAt1024Bytes) {
  HashStream exact(16 * kBlockMiB);
  // The limit applies to the sum over packets: 1000 and 24 bytes make 1024 and pass, while 1000
  // and 25 make 1025 and fail. Passing here says nothing about the form, which finish checks
  // later.
  EXPECT_EQ(exact.on_stdout(std::string(1000, 'a')), Verdict::kContinue);
  EXPECT_EQ(exact.on_stdout(std::string(24, 'a')), Verdict::kContinue);
  HashStream over(16 * kBlockMiB);
  EXPECT_EQ(over.on_stdout(std::string(1000, 'a')), Verdict::kContinue);
  EXPECT_EQ(over.on_stdout(std::string(25, 'a')), Verdict::kCloseThenFail);
  EXPECT_EQ(over.failure().joined(), "remote hash command produced unexpected output");
}

TEST(HashStream, DiagnosticTextAndPendingBytesAreBoundedTogether) {
  // Diagnostic lines (each counted with its newline) up to the limit are kept.
  HashStream at_limit(16 * kBlockMiB);
  // The newline counts, so limit minus one characters and a newline use up the limit exactly.
  Fed fed = feed(at_limit, {std::string(kHashDiagnosticLimit - 1, 'x') + "\n"});
  EXPECT_EQ(fed.verdict, Verdict::kContinue);

  // One more byte, pending without its newline, crosses it.
  HashStream pending(16 * kBlockMiB);
  fed = feed(pending, {std::string(kHashDiagnosticLimit - 1, 'x') + "\n", "y"});
  EXPECT_EQ(fed.verdict, Verdict::kCloseThenFail);
  EXPECT_EQ(pending.failure().joined(), "remote hash command exceeded its diagnostic-output limit");

  // An endless line without a newline is caught as well; markers do not count.
  HashStream endless(16 * kBlockMiB);
  // Nine packets of 8192 bytes are 73728 bytes in one unfinished line, which must be over the
  // limit for this check to hold.
  std::vector<std::string> packets(9, std::string(8192, 'z'));
  fed = feed(endless, packets);
  EXPECT_EQ(fed.verdict, Verdict::kCloseThenFail);
  HashStream markers(16 * kBlockMiB);
  // 3000 markers of 29 bytes are 87000 bytes, more than the endless line above, yet they pass
  // because finished markers are not kept as diagnostics. Repeating 16 is allowed, so the count
  // causes no failure either.
  fed = feed(markers, std::vector<std::string>(3000, marker("16")));
  EXPECT_EQ(fed.verdict, Verdict::kContinue);
}

}  // namespace
}  // namespace vd::runtime
