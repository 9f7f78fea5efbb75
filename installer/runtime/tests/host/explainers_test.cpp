#include "host/explainers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "execution/download_files.hpp"
#include "execution/execution_fixtures.hpp"
#include "execution/host_storage_validation.hpp"
#include "facts/inventory.hpp"
#include "host/host_sleep.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

Error chain(std::vector<std::string> texts) {
  Error error(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it)
    error = std::move(error).context(*it);
  return error;
}

const std::string kCancelled =
    "The operation was cancelled. Reconnect to the tablet and use Recovery before trying again.";
const std::string kMismatch = "The confirmation text did not match. No changes were made.";
const std::string kNotRestarted =
    "The tablet did not restart into Android: the connection ended before the restart was "
    "confirmed, and the reMarkable system is still running. Nothing else was changed. Check the "
    "cable and try again.";
const std::string kDamaged =
    "The Android app data left on this tablet by an earlier installation is damaged and could not "
    "be repaired automatically. Nothing else was changed. To install anyway, go back, choose "
    "\xE2\x80\x9CStart with fresh Android storage\xE2\x80\x9D and review the plan again. That "
    "permanently deletes those Android apps and data; reMarkable notebooks are not affected.";
const std::string kForeign =
    "This tablet holds Android app data from an earlier installation that this release cannot "
    "reuse. Nothing else was changed. To install anyway, go back, choose \xE2\x80\x9CStart with "
    "fresh Android storage\xE2\x80\x9D and review the plan again. That permanently deletes those "
    "Android apps and data; reMarkable notebooks are not affected.";
const std::string kInUse =
    "Android app data on this tablet is in use. Restart the tablet into the reMarkable system, "
    "reconnect and try again. Nothing was changed.";
const std::string kUnchecked =
    "The Android app data left on this tablet could not be checked, so it was left unchanged and "
    "nothing else was changed. Reconnect the tablet and try again. Open the active log for "
    "technical details.";
const std::string kWriteWarning = "Confirm the device-write warning before starting.";
const std::string kDownload =
    "The installation package could not be downloaded or verified. Check your internet connection "
    "and try again.";
const std::string kVerification =
    "A required file failed verification, so it was not used. Open the active log for technical "
    "details.";
const std::string kInterrupted =
    "The connection to the tablet was interrupted. Leave it connected and use Recovery before "
    "trying again.";
const std::string kSafety =
    "A tablet safety check changed while the operation was running, so the installer stopped. "
    "Return to Checks before trying again.";
const std::string kHostStorage =
    "The installer could not use the folder it needs on this computer: its disk is full or a file "
    "there could not be used. Free some space or choose another folder, then try again. Open the "
    "active log for technical details.";
const std::string kOperationFallback =
    "The operation stopped before it could finish. Leave the tablet connected, use Recovery if "
    "offered, and open the active log for technical details.";

struct Case {
  std::vector<std::string> chain;
  std::string sentence;
};

TEST(OperationExplainer, EveryPhraseOfEveryRowChoosesItsSentence) {
  const Case cases[] = {
      {{"run failed", "installation cancelled because the installer window was closed"},
       kCancelled},
      {{"typed confirmation does not match the plan"}, kMismatch},
      {{"boot step failed", "The Restart Into Android Was Not Confirmed"}, kNotRestarted},
      {{"storage image is damaged and could not be repaired automatically"}, kDamaged},
      {{"userdata.img is not a storage file this release can reuse"}, kForeign},
      {{"userdata.img is in use by a running Android system"}, kInUse},
      {{"app data could not be checked; it was left unchanged"}, kUnchecked},
      {{"the user did not accept responsibility for device writes"}, kWriteWarning},
      {{"artifact download stalled"}, kDownload},
      {{"HTTP status 404"}, kDownload},
      {{"checksum mismatch"}, kVerification},
      {{"boot.img digest differs"}, kVerification},
      {{"archive was tampered with"}, kVerification},
      {{"payload changed after it was verified"}, kVerification},
      {{"the verified backup changed after it was checked"}, kVerification},
      {{"channel send failed"}, kInterrupted},
      {{"SSH channel closed"}, kInterrupted},
      {{"cannot reconnect to the tablet"}, kInterrupted},
      {{"connection reset by peer"}, kInterrupted},
      {{"the tablet stopped answering"}, kInterrupted},
      {{"Socket error: disconnected"}, kInterrupted},
      {{"safety re-check failed"}, kSafety},
      {{"battery fell below 40 percent"}, kSafety},
      {{"the inactive slot is no longer a clean stock root"}, kSafety},
      {{"tablet identity changed during the run"}, kSafety},
      {{"disk full"}, kOperationFallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain_operation_error(chain(c.chain)), c.sentence) << chain(c.chain).joined();
  }
}

TEST(OperationExplainer, EarlierRowWins) {
  const Case cases[] = {
      {{"download failed", "connection reset"}, kDownload},       // 9 over 11
      {{"http request failed", "digest missing"}, kDownload},     // 9 over 10
      {{"ssh upload failed", "digest mismatch"}, kVerification},  // 10 over 11
      {{"installation cancelled because the installer window was closed", "download aborted"},
       kCancelled},                                         // 1 over 9
      {{"connection lost", "battery fell"}, kInterrupted},  // 11 over 12
      {{"confirmation does not match", "responsibility for device writes"}, kMismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain_operation_error(chain(c.chain)), c.sentence) << chain(c.chain).joined();
  }
  // This computer's storage comes after the rows about the run itself, before the download row.
  for (const Case& c : std::vector<Case>{
           {{"installation cancelled because the installer window was closed"}, kCancelled},
           {{"downloading the host payload", "No space left on device (os error 28)"},
            kHostStorage}}) {
    EXPECT_EQ(explain_operation_error(platform::host_storage_failure(chain(c.chain))), c.sentence)
        << chain(c.chain).joined();
  }
}

// The chains that runs on the tablet bench logged for these failures (tests/execution/
// failure_advice_bench_test.cpp makes each of them; the folders are the ones those runs used).
// `marked` is what the run's error carried: this computer's storage failure is known by its mark,
// which the real paths set and the bench test checks, never by its words.
TEST(OperationExplainer, TheChainsOfRealRunsGetTheAdviceForTheirFault) {
  struct RealChain {
    const char* origin;
    std::vector<std::string> chain;
    bool marked;
    std::string sentence;
  };
  const RealChain cases[] = {
      {"an install whose folders lie on an 8 MiB file system",
       {"not enough host space on /tmp/vd-test-2860866987-1850284605/small/downloads for downloads "
        "+ inactive-root backup: 0.0 GiB available, 0.8 GiB required including safety headroom"},
       true,
       kHostStorage},
      {"a backup of slot b into a folder on an 8 MiB file system",
       {"step 'Back up inactive stock slot b' failed", "No space left on device (os error 28)"},
       true,
       kHostStorage},
      {"a download whose cache entry is a folder",
       {"step 'Download host payload' failed", "downloading the host payload",
        "/tmp/vd-test-1884635460-323028/downloads/host-payload.tar is not a non-redirected "
        "regular file"},
       true,
       kHostStorage},
      {"a restore whose image changed as its write step began",
       {"step 'Restore original slot b' failed",
        "the verified backup changed after it was checked"},
       false,
       kVerification},
      {"the stock preparation on a tablet whose home is full",
       {"step 'Prepare stock update safety' failed",
        "the tablet returned status 1: cp: write error: No space left on device"},
       false,
       kOperationFallback},
      {"a link whose far end went quiet while a command ran",
       {"step 'Re-enable stock updates' failed", "the tablet stopped answering: keepalive timeout"},
       false,
       kInterrupted},
      {"a tablet that went dark while a command ran",
       {"step 'Re-enable stock updates' failed", "Socket error: disconnected"},
       false,
       kInterrupted},
  };
  for (const RealChain& c : cases) {
    Error error = chain(c.chain);
    if (c.marked) error = platform::host_storage_failure(std::move(error));
    EXPECT_EQ(explain_operation_error(error), c.sentence) << c.origin;
  }
}

// Where this computer's storage fails, the error is marked there; the same words from anywhere
// else (the tablet's own standard error) carry no mark.
TEST(OperationExplainer, ThisComputersStorageFailuresAreMarkedWhereTheyHappen) {
  namespace fs = std::filesystem;
  vd::testing::TempDir dir;
  vd::testing::write_file(dir / "existing", "x");
  fs::create_symlink(dir / "existing", dir / "linked.json");
  fs::create_directories(dir / "downloads" / "payload.tar");
  const core::DeviceFacts facts =
      *core::parse_inventory(exec_testing::inventory_text(std::string(64, 'e'), "a", false));
  core::DeviceFacts vast = facts;
  vast.root_b_bytes = std::uint64_t{1} << 62;
  struct Case {
    const char* what;
    std::function<Error()> fail;
    bool marked;
  };
  const Case cases[] = {
      {"a write to a full device",
       [] {
         auto full = platform::open_for_appending("/dev/full");
         if (!full) return std::move(full).error();
         const char byte = 'x';
         Status written = full->write_all(&byte, 1);
         return written ? Error("written") : std::move(written).error();
       },
       true},
      {"a new file over an existing name",
       [&] { return platform::create_new_file(dir / "existing").error(); }, true},
      {"a state file that is a link",
       [&] {
         return platform::read_state_file(dir / "linked.json", platform::kStateFileMaxBytes)
             .error();
       },
       true},
      {"a download cache entry that is a folder",
       [&] { return inspect_download_file(dir / "downloads" / "payload.tar").error(); }, true},
      {"the free-space check of a backup larger than any disk",
       [&] {
         return validate_host_storage(dir / "downloads", dir / "backup", {}, vast, std::nullopt)
             .error();
       },
       true},
      {"a state file that is missing",
       [&] {
         return platform::read_state_file(dir / "absent.json", platform::kStateFileMaxBytes)
             .error();
       },
       false},
      {"the tablet's own full disk",
       [] {
         return Error("the tablet returned status 1: cp: write error: No space left on device")
             .context("step 'Prepare stock update safety' failed");
       },
       false},
  };
  for (const Case& c : cases) {
    const Error error = c.fail().context("step 'Some step' failed");
    EXPECT_EQ(platform::is_host_storage_failure(error), c.marked)
        << c.what << ": " << error.joined();
    EXPECT_EQ(explain_operation_error(error) == kHostStorage, c.marked) << c.what;
  }
}

TEST(OperationExplainer, ShortPhrasesMatchInsideLongerWords) {
  EXPECT_EQ(explain_operation_error(chain({"libssh2ish failure"})), kInterrupted);
  EXPECT_EQ(explain_operation_error(chain({"reconnection refused"})), kInterrupted);
  EXPECT_EQ(explain_operation_error(chain({"the digests disagree"})), kVerification);
}

TEST(OperationExplainer, HostSleepFailureTextPassesThroughAtAnyDepth) {
  const std::string text(kHostSleepFailureText);
  EXPECT_EQ(text.size(), 226u);
  EXPECT_EQ(explain_operation_error(chain({text, "logind Inhibit request failed", "ssh download"})),
            text);
  EXPECT_EQ(explain_operation_error(chain({"run_plan failed", text, "connection timed out"})),
            text);
  // Only the exact text counts, not one that merely contains it.
  EXPECT_EQ(explain_operation_error(chain({text + " extra"})), kOperationFallback);
}

TEST(ConnectExplainer, EveryPhraseOfEveryRowChoosesItsSentence) {
  const std::string changed =
      "The tablet\xE2\x80\x99s SSH identity changed, so the installer stopped before sending your "
      "password. If this tablet was factory-reset or this is a different tablet, use \xE2\x80\x9C"
      "Trust a different tablet\xE2\x80\x9D and reconnect.";
  const std::string sign_in =
      "Could not sign in to the tablet. If Android is currently on screen, use the dedicated "
      "\xE2\x80\x9CSwitch to reMarkable\xE2\x80\x9D app only to open the same-slot reMarkable "
      "session and read its SSH password in Settings. Reconnect with that password; the installer "
      "can then verify and boot the untouched other slot itself. Otherwise check the SSH password "
      "and try again.";
  const std::string fallback =
      "Could not connect to the tablet. Make sure it is awake and connected by USB, then try "
      "again.";
  const Case cases[] = {
      {{"tablet host key changed"}, changed},
      {{"connection refused", "Host-Key Pin does not match"}, changed},
      {{"password authentication failed"}, sign_in},
      {{"ssh conversation ended early"}, sign_in},
      {{"Permission denied"}, sign_in},
      {{"the tablet rejected the credentials"}, sign_in},
      {{"host key changed", "authentication failed"}, changed},  // earlier row wins
      {{"connection timed out"}, fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain_connect_error(chain(c.chain)), c.sentence) << chain(c.chain).joined();
  }
}

TEST(ErrorChainHaystack, JoinsWithOneSpaceAndLowersOnlyAscii) {
  EXPECT_EQ(lowercase_error_chain(chain({"Cannot Reach TABLET", "Timed Out"})),
            "cannot reach tablet timed out");
  EXPECT_EQ(lowercase_error_chain(chain({"\xC3\x89T\xC3\x89"})), "\xC3\x89t\xC3\x89");
}

TEST(FactsUnreadable, FixedSentence) {
  EXPECT_EQ(facts_unreadable_message(),
            "Connected to the tablet, but could not read its system information. Wake the tablet "
            "and try again.");
}

}  // namespace
}  // namespace vd::runtime
