// Pure rules of the tablet link: fingerprints, quoting, the block-device path rule, stage lines,
// command results and their log form.

#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>

#include "base/json.hpp"
#include "device/command_output.hpp"
#include "device/credentials.hpp"
#include "device/host_key.hpp"
#include "device/host_trust.hpp"
#include "device/quoting.hpp"
#include "device/ssh_connection.hpp"
#include "device/stage_lines.hpp"
#include "device/tablet_session.hpp"

namespace vd::runtime {
namespace {

// Pins the text form of a host-key fingerprint, which the connection code compares as a plain
// string. A change of prefix, alphabet or padding here would make fingerprints that were recorded
// earlier stop matching.
TEST(HostFingerprint, IsUnpaddedBase64OfTheKeyBlobDigest) {
  // SHA-256 of the empty text, 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= in padded form.
  EXPECT_EQ(host_key_fingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  // A 32-byte digest is 44 base64 characters with one "=" of padding, so 43 without it; the 7
  // characters of "SHA256:" bring the total to 50.
  EXPECT_EQ(host_key_fingerprint("abc").size(), 50u);
  EXPECT_TRUE(validate_host_fingerprint(host_key_fingerprint("abc")));
}

// The quoted form has to be one shell word whatever the text holds, since callers splice it into
// command lines. The empty text must still give '' or the argument would vanish from the command.
TEST(ShellQuote, WritesOneSingleQuotedWord) {
  struct Case {
    std::string text, quoted;
  };
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds \'
  // and opens it again: it's becomes 'it'\''s'. Line feeds, $, * and backslashes need no treatment
  // because the shell takes them literally there.
  const Case cases[] = {
      {"", "''"},     {"it's", "'it'\\''s'"}, {"'", "''\\'''"}, {"a b\n$x*", "'a b\n$x*'"},
      {"\\", "'\\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

TEST(BlockDevicePath, AcceptsOnlyTheTwoRootPartitions) {
  EXPECT_TRUE(check_block_device_path("/dev/mmcblk0p2").ok());
  EXPECT_TRUE(check_block_device_path("/dev/mmcblk0p3").ok());
  struct Case {
    std::string path, message;
  };
  // Near misses of the two accepted paths: another partition, another device, a trailing blank or
  // slash, upper case. They show that the match is exact, with no trimming, prefix test or case
  // folding. The last three rows check how the message escapes quotes, backslashes and control
  // characters, while a printable non-ASCII letter stays as it is.
  const Case refused[] = {
      {"/dev/mmcblk0p1", "refusing unsupported block-device path \"/dev/mmcblk0p1\""},
      {"/dev/mmcblk1p2", "refusing unsupported block-device path \"/dev/mmcblk1p2\""},
      {"/dev/mmcblk0p2 ", "refusing unsupported block-device path \"/dev/mmcblk0p2 \""},
      {"/dev/mmcblk0p3/", "refusing unsupported block-device path \"/dev/mmcblk0p3/\""},
      {"/DEV/MMCBLK0P2", "refusing unsupported block-device path \"/DEV/MMCBLK0P2\""},
      {"a\"b\\c", "refusing unsupported block-device path \"a\\\"b\\\\c\""},
      {std::string("t\t\r\n\0x\x7f", 7),
       "refusing unsupported block-device path \"t\\t\\r\\n\\0x\\u{7f}\""},
      {"\x01\xC3\xA9", "refusing unsupported block-device path \"\\u{1}\xC3\xA9\""},
  };
  for (const auto& c : refused) {
    auto status = check_block_device_path(c.path);
    // An assertion that stops the test, because the next line reads the error and a successful
    // status has none.
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

// Runs the chunks through a single parser, so a line cut between two chunks is joined as it would
// be on a live stream. The texts are copied into strings and come back in the order they were
// reported.
std::vector<std::string> feed(const std::vector<std::string>& chunks) {
  StageLineParser parser;
  std::vector<std::string> seen;
  for (const auto& chunk : chunks) {
    parse_stage_line(parser, chunk, [&](std::string_view text) { seen.emplace_back(text); });
  }
  return seen;
}

TEST(StageLines, TurnRecognisedLinesIntoActivityTexts) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V chunks;
    V expected;
  };
  // 30 bytes of stage line and 120 blanks make 150 bytes, over the limit of 128. The blanks alone
  // would already stop it from being recognised, so what this row really proves is that the line
  // after it is parsed normally.
  const std::string long_line = "VDINSTALLER_STAGE=verify_mount" + std::string(120, ' ');
  // A line counts only once its line feed has arrived, and after its carriage returns are stripped
  // it must match a prefix and a stage of that prefix's own table exactly. Anything else is
  // dropped in silence, without disturbing the lines that follow.
  const Case cases[] = {
      {"split across chunks",
       {"VDPREPARE_STOCK_", "STAGE=boot_state\n"},
       {"Checking the stock slot and update state"}},
      {"two in one chunk",
       {"VDINSTALLER_STAGE=verify_mount\nVDINSTALLER_STAGE=verify_host\n"},
       {"Opening the Android slot read-only",
        "Checking installed system files against the signed build"}},
      {"carriage returns",
       {"VDINSTALLER_STAGE=boot_select_slot\r\r\n"},
       {"Selecting the verified Android slot"}},
      {"trailing space", {"VDINSTALLER_STAGE=verify_mount \n"}, {}},
      {"second value", {"VDINSTALLER_STAGE=verify_mount x\n"}, {}},
      {"leading space", {" VDINSTALLER_STAGE=verify_mount\n"}, {}},
      {"no final line feed", {"VDINSTALLER_STAGE=verify_mount"}, {}},
      {"wrong table", {"VDINSTALLER_STAGE=boot_state\nVDPREPARE_STOCK_STAGE=verify_mount\n"}, {}},
      {"case matters", {"VDINSTALLER_STAGE=VERIFY_MOUNT\n"}, {}},
      {"invalid UTF-8 drops that line only",
       {"VDINSTALLER_STAGE=verify_mount\xFF\nVDINSTALLER_STAGE=verify_data\n"},
       {"Checking the existing Android data image"}},
      {"over-long line dropped whole, next parsed",
       {long_line + "\n", "VDPREPARE_STOCK_STAGE=sync_stock_settings\n"},
       {"Flushing stock settings to storage"}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.chunks), c.expected) << c.name;
}

TEST(StageLines, LineOfExactly128BytesIsRecognisedAnd129IsNot) {
  // A stage line padded to the limit with carriage returns, which the rule strips.
  std::string base = "VDINSTALLER_STAGE=verify_slot_tool";
  // The base is 34 bytes long, so 94 carriage returns fill it up to 128.
  std::string at_limit = base + std::string(128 - base.size(), '\r');
  EXPECT_EQ(feed({at_limit + "\n"}),
            std::vector<std::string>{"Verifying the boot tool and staging it in memory"});
  // One more carriage return makes 129 bytes. The result is empty although stripping would leave
  // the same stage, so the limit applies to the line as received, not as stripped.
  EXPECT_TRUE(feed({at_limit + "\r\n"}).empty());
}

// The stage names are spelled out here instead of being read from the tables, so removing or
// renaming an entry there fails this test. An empty activity text stands for a stage that is not
// known under its prefix.
TEST(StageLines, EveryStageOfBothTablesIsKnown) {
  const char* stock[] = {"boot_state",
                         "required_commands",
                         "backup_stock_settings",
                         "stop_stock_ui",
                         "disable_automatic_updates",
                         "inhibit_xovi",
                         "reset_pending_update",
                         "verify_idle_boot_state",
                         "reuse_idle_updater",
                         "restart_update_manager",
                         "reset_update_manager",
                         "verify_update_manager_idle",
                         "mask_updater_services",
                         "stop_updater_services",
                         "restore_stock_ui",
                         "verify_runtime_masks",
                         "sync_stock_settings"};
  const char* installer[] = {"verify_mount",     "verify_host",    "verify_mapping",
                             "verify_rootfs",    "verify_overlay", "verify_data",
                             "verify_slot_tool", "verify_unmount", "boot_stop_stock_ui",
                             "boot_select_slot"};
  for (auto* s : stock)
    EXPECT_FALSE(stage_activity(std::string("VDPREPARE_STOCK_STAGE=") + s).empty());
  for (auto* s : installer)
    EXPECT_FALSE(stage_activity(std::string("VDINSTALLER_STAGE=") + s).empty());
}

TEST(CheckedStdout, TrimsOnSuccessAndReportsStatusOtherwise) {
  auto ok = checked_stdout({"  abc\n", "", 0});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "abc");
  // The text is wrapped in an em space (U+2003) and a no-break space (U+00A0), which a trim
  // limited to ASCII blanks would leave in place.
  EXPECT_EQ(*checked_stdout({"\xE2\x80\x83x\xC2\xA0", "", 0}), "x");  // Unicode spaces too
  struct Case {
    CommandOutput output;
    std::string message;
  };
  // The detail in the message is the trimmed error output; when that is blank, the trimmed
  // standard output takes its place. With both blank the message simply ends after the colon.
  const Case failures[] = {
      {{"out\n", " err \n", 3}, "the tablet returned status 3: err"},
      {{" out\n", " \n", 3}, "the tablet returned status 3: out"},
      {{"", "", 3}, "the tablet returned status 3: "},
  };
  for (const auto& c : failures) {
    auto result = checked_stdout(c.output);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(RemoteOutput, DecodesInvalidBytesAsReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the b would become part of the escape.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // ED cannot be followed by A0 in valid UTF-8, so no byte here belongs to a valid prefix and each
  // is replaced alone, giving three replacements. E2 82 above is a valid beginning, hence its
  // single one.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(RemoteOutput, SanitizesForTheLog) {
  struct Case {
    std::string text, logged;
  };
  // A serial hash at the start of a line keeps 12 characters and gets an ellipsis; the same text
  // later in a line is left alone. The limit is 8192 bytes and the cut never splits a character:
  // 8191 letters and a two-byte é make 8193 bytes, so the whole é goes and 8191 letters remain.
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\n", "a\nb"},
      {"serial_hash=0123456789abcdef0123", "serial_hash=0123456789ab\xE2\x80\xA6"},
      {"serial_hash=", "serial_hash=\xE2\x80\xA6"},
      {"x serial_hash=0123456789abcdef", "x serial_hash=0123456789abcdef"},
      {std::string(8193, 'a'), std::string(8192, 'a') + "<truncated>"},
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8191, 'a') + "\xC3\xA9", std::string(8191, 'a') + "<truncated>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_remote_output(c.text), c.logged);
}

// Holds the defaults in place, since the session tests shorten these timers and would not notice a
// change. An interval of 30 seconds with a limit of 4 means a silent tablet is given up at the
// fifth interval, after 150 seconds.
TEST(ConnectionSettings, DefaultsAreTheProductTimers) {
  ConnectionTimers timers;
  EXPECT_EQ(timers.keepalive_interval, std::chrono::seconds(30));
  EXPECT_EQ(timers.keepalive_limit, 4u);
  EXPECT_EQ(timers.inactivity_timeout, std::chrono::seconds(600));
  EXPECT_EQ(kRekeyBytes, 1073741824u);
  EXPECT_EQ(kRekeySeconds, 3600u);
  EXPECT_EQ(ConnectOptions{}.port, 22);
  EXPECT_EQ(kHeartbeatStopWait, std::chrono::seconds(3));
}

// Detects whether a type can be written to a stream. The specialisation below takes part only if
// the << expression compiles; otherwise this primary template answers false.
template <class T, class = void>
struct Streamable : std::false_type {};
template <class T>
struct Streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<T>())>>
    : std::true_type {};

// The first three checks run at compile time, so giving the credentials a stream operator, a
// string conversion or a JSON form breaks the build rather than a test run.
TEST(TabletCredentials, CannotBePrintedOrSerialised) {
  static_assert(!Streamable<TabletCredentials>::value);
  static_assert(!std::is_convertible_v<TabletCredentials, std::string>);
  static_assert(!std::is_constructible_v<json::Sorted, TabletCredentials>);
  TabletCredentials a(std::string("secret"));
  TabletCredentials b = a;
  TabletCredentials c = std::move(a);
  EXPECT_STREQ(b.reveal_for_login(), "secret");
  EXPECT_STREQ(c.reveal_for_login(), "secret");
  EXPECT_STREQ(a.reveal_for_login(), "");  // NOLINT: the moved-from value is wiped
}

// A default session has no connection. Each device operation must then return an error, because a
// caller that took silence for success would go on as if the partition had been written or
// checked.
TEST(TabletSession, OperationsWithoutAConnectionNeverAnswerSuccess) {
  TabletSession session;
  platform::FileHandle no_file;
  EXPECT_FALSE(session.write_block_device("/dev/mmcblk0p2", no_file, 1 << 20, {}).ok());
  EXPECT_FALSE(session.hash_block_device("/dev/mmcblk0p2", 1 << 20, {}).ok());
  EXPECT_FALSE(session.clone_block_device("/dev/mmcblk0p2", "/dev/mmcblk0p3", 1 << 20, {}).ok());
  EXPECT_FALSE(session.read_block_device("/dev/mmcblk0p2", 1 << 20, "x", {}).ok());
  EXPECT_FALSE(session.remote_file_sha256("/x").ok());
  EXPECT_FALSE(session.upload_to_tablet("x", "/x", 0644, std::string(64, '0'), {}).ok());
  EXPECT_FALSE(session.upload_bytes_verified("/x", "y", 0644).ok());
  EXPECT_FALSE(session.stage_temporary_reboot_access().ok());
  // Nothing staged: the removal has nothing to do and sends nothing.
  EXPECT_TRUE(session.remove_temporary_reboot_access().ok());
  EXPECT_FALSE(session.run_command("true").ok());  // no connection
}

// Without a recorded fingerprint there is nothing to compare the tablet's key with. The exact
// message matters: a mere connection failure on loopback would also be an error, but would not
// show that the missing pin was the reason.
TEST(TabletSession, ReconnectWithoutPinFailsAndLeavesTheSession) {
  TabletSession session;
  session.address = "127.0.0.1";
  auto status = reconnect_with_pin(session);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "cannot reconnect without the original SSH host-key pin");
  EXPECT_EQ(session.address, "127.0.0.1");
}

}  // namespace
}  // namespace vd::runtime
