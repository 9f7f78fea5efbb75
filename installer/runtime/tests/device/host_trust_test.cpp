/*
 * Checks how the tablet's SSH host trust is written, read and refused, together with the catalog
 * trust file where both share a rule. Each test works in its own temporary folder: it plants a
 * trust file or lets a first bind create one, then calls load or bind and compares exact error
 * texts and file bytes. The first bind sets the identity, and later binds are measured against it,
 * so the order of calls inside a test matters. The lock test runs binds in child processes through
 * the `bind_trust` action, whose exit code carries the outcome back.
 */
#include "device/host_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <functional>

#include "catalog/catalog_trust.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using vd::testing::TempDir;

// The prefix and 43 characters make a well-formed fingerprint. The second constant is just as well
// formed, so a refusal of it after a bind comes from the difference and not from its form.
const std::string kFingerprint = "SHA256:" + std::string(43, 'A');
const std::string kOtherFingerprint = "SHA256:" + std::string(43, 'B');
// Half of this serial hash is upper case. Binding with it and finding `kSerialLower` in the file
// shows that a bind lowers the case before it stores the value.
const std::string kSerial = std::string(32, 'a') + std::string(32, 'F');
const std::string kSerialLower = std::string(32, 'a') + std::string(32, 'f');

// Runs one bind in a child process. Exit code 0 means the bind succeeded, 3 that another key was
// already recorded, and 4 any other refusal, so the parent can tell the expected loser of a race
// from an unrelated failure.
VD_CHILD_ACTION(bind_trust) {
  // argument: "<trust path>|<fingerprint>"
  auto bar = argument.find('|');
  // The argument is split at its first bar, so the trust path itself must not contain one.
  auto bound = bind_host_trust(argument.substr(0, bar), "10.11.99.1", argument.substr(bar + 1), kSerial);
  if (bound.ok()) return 0;
  return bound.error().message() == "the tablet SSH host key changed" ? 3 : 4;
}

// After the prefix, 32 to 64 characters are accepted: 31 and 65 fail, 32 and 64 pass. The cases
// with a space and with a two-byte letter still come to 43 bytes (42 + 1 and 41 + 2), so their
// length is fine and just the characters can make them fail.
TEST(HostFingerprint, WrittenFormRule) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"SHA256:" + std::string(43, 'x'), true},  {"SHA256:" + std::string(31, 'x'), false},
      {"SHA256:" + std::string(32, 'x'), true},  {"SHA256:" + std::string(64, 'x'), true},
      {"SHA256:" + std::string(65, 'x'), false}, {"sha256:" + std::string(43, 'x'), false},
      {"SHA256:" + std::string(42, 'x') + " ", false}, {"SHA256:" + std::string(41, 'x') + "\xc3\xa9", false},
      {"SHA256:-_=+/" + std::string(38, '0'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_host_fingerprint(c.text), c.valid) << c.text;
}

// A missing file is a normal state for a load: it succeeds and holds no value. The first bind also
// has to create the `state` folder, which does not exist yet. The file is compared byte for byte,
// so a change of indentation, key order or final newline fails here.
TEST(HostTrust, FirstBindWritesSixLinesAndLaterBindsOnlyCheck) {
  TempDir dir;
  const auto trust = dir / "state" / "tablet-host-trust.json";
  auto none = load_host_trust(trust, "10.11.99.1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(bind_host_trust(trust, "10.11.99.1", kFingerprint, kSerial).ok());
  const std::string written = vd::testing::read_file(trust);
  EXPECT_EQ(written, "{\n  \"schema\": 1,\n  \"host\": \"10.11.99.1\",\n  \"fingerprint\": \"" + kFingerprint +
                         "\",\n  \"device_serial_hash\": \"" + kSerialLower + "\"\n}\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "state" / "tablet-host-trust.lock"));
  // Binding again with the lower-case form of the same serial succeeds and leaves the bytes alone,
  // so the two spellings count as one tablet on input.
  ASSERT_TRUE(bind_host_trust(trust, "10.11.99.1", kFingerprint, kSerialLower).ok());
  EXPECT_EQ(vd::testing::read_file(trust), written);

  struct Case {
    std::string address, fingerprint, serial, message;
  } refused[] = {
      {"10.11.99.1", kOtherFingerprint, kSerial, "the tablet SSH host key changed"},
      {"10.11.99.1", kFingerprint, std::string(64, 'b'), "the trusted SSH identity now reports a different physical tablet"},
      {"10.11.099.1", kFingerprint, kSerial,
       "SSH trust is already bound to a different tablet address; forget it explicitly before connecting elsewhere"},
      {"10.11.99.1 ", kFingerprint, kSerial, "refusing invalid SSH host-trust metadata"},
      {"10.11.99.1", "SHA256:short", kSerial, "refusing invalid SSH host-trust metadata"},
      {"10.11.99.1", kFingerprint, std::string(63, 'a'), "refusing invalid SSH host-trust metadata"},
  };
  for (const Case& c : refused) {
    auto bound = bind_host_trust(trust, c.address, c.fingerprint, c.serial);
    ASSERT_FALSE(bound.ok()) << c.message;
    EXPECT_EQ(bound.error().message(), c.message);
  }
  // Checked after all the refusals, so a single refused bind that rewrote the record would show
  // here.
  EXPECT_EQ(vd::testing::read_file(trust), written);
}

TEST(HostTrust, LoadRefusesBadFilesWithTheirTexts) {
  TempDir dir;
  const auto trust = dir / "tablet-host-trust.json";
  const std::string good_serial = "\"" + kSerialLower + "\"";
  // Schema and serial go into the JSON as raw text, so a case chooses their type as well as their
  // value: `1`, `"1"` and `1.0` are three different schemas. The serial therefore has to bring its
  // own quotes, as `good_serial` does.
  auto record = [&](const std::string& schema, const std::string& fingerprint, const std::string& serial,
                    const std::string& extra = "") {
    return "{\"schema\":" + schema + ",\"host\":\"10.11.99.1\",\"fingerprint\":\"" + fingerprint +
           "\",\"device_serial_hash\":" + serial + extra + "}";
  };
  // Two texts separate two stages. Content that does not parse into the expected fields and types
  // is "invalid"; a record that parses but holds an unsupported schema or a malformed value has
  // "invalid host-trust metadata". Schema `-1` falls in the first group and schema `2` in the
  // second.
  const std::string invalid = trust.string() + " is invalid";
  const std::string metadata = trust.string() + " has invalid host-trust metadata";
  struct Case {
    std::string content, message;
  } cases[] = {
      {"", invalid},
      {"  \n", invalid},
      {record("1", kFingerprint, good_serial, ",\"extra\":1"), invalid},
      {record("1", kFingerprint, good_serial, ",\"host\":\"10.11.99.1\""), invalid},
      {record("\"1\"", kFingerprint, good_serial), invalid},
      {record("-1", kFingerprint, good_serial), invalid},
      {record("1.0", kFingerprint, good_serial), invalid},
      {record("1", kFingerprint, good_serial) + " x", invalid},
      {record("2", kFingerprint, good_serial), metadata},
      {record("1", std::string(43, 'A'), good_serial), metadata},
      {record("1", kFingerprint, "\"" + std::string(63, 'a') + "\""), metadata},
      {record("1", kFingerprint, "\"" + std::string(63, 'a') + "g\""), metadata},
  };
  for (const Case& c : cases) {
    vd::testing::write_file(trust, c.content);
    auto loaded = load_host_trust(trust, "10.11.99.1");
    ASSERT_FALSE(loaded.ok()) << c.content;
    EXPECT_EQ(loaded.error().message(), c.message) << c.content;
  }
  // Trailing white space is accepted, whereas the case above with a trailing `x` is not.
  vd::testing::write_file(trust, record("1", kFingerprint, good_serial) + "  \n\n");
  EXPECT_TRUE(load_host_trust(trust, "10.11.99.1").ok());
  // An array with the four values in field order is also accepted as a record.
  vd::testing::write_file(trust, "[1,\"10.11.99.1\",\"" + kFingerprint + "\"," + good_serial + "]");
  EXPECT_TRUE(load_host_trust(trust, "10.11.99.1").ok());
  // The file does not exist, and with a good address that would be a successful load without a
  // value. An error here proves that the address is checked even when there is nothing to read.
  for (const std::string& address : {std::string(), std::string(256, 'a'), std::string("a b"), std::string("a/b")}) {
    auto loaded = load_host_trust(dir / "missing.json", address);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "refusing an invalid tablet address in SSH trust state");
  }
}

// Both trust files follow one rule: the path must be the regular file itself. A link is refused
// wherever it points (also to a well-formed record), and nothing waits on a FIFO or reads a device.
TEST(TrustFiles, BothRefuseLinksFifosAndDevicesAtOnce) {
  TempDir dir;
  const std::string record = "{\"schema\":1,\"host\":\"10.11.99.1\",\"fingerprint\":\"" +
                             kFingerprint + "\",\"device_serial_hash\":\"" + kSerialLower + "\"}\n";
  vd::testing::write_file(dir / "record.json", record);
  vd::testing::write_file(dir / "catalog.json", "{\"schema\":1,\"highest_sequence\":60}\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Kind {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string cause;
  } kinds[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       " is a FIFO, not a regular file"},
      {"link to a FIFO", [&](const auto& p) { std::filesystem::create_symlink(dir / "fifo", p); },
       " is a symbolic link, not a regular file"},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       " is a symbolic link, not a regular file"},
      {"link to a good record",
       [&](const auto& p) {
         // The link has to point at a record of the kind its reader expects. Otherwise the reader
         // could refuse the content, and the test would not show that the link itself is the
         // reason.
         std::filesystem::create_symlink(
             dir / (p.filename() == "tablet-host-trust.json" ? "record.json" : "catalog.json"), p);
       },
       " is a symbolic link, not a regular file"},
      {"device",
       [](const auto& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
       " is a device, not a regular file"},
  };
  // Loading and recording are both covered for each trust file, since recording reads the old
  // state first. The loads drop their value to fit the common `Status` type.
  struct Reader {
    const char* file;
    std::function<Status(const std::filesystem::path&)> read;
  } readers[] = {
      {"tablet-host-trust.json",
       [](const auto& p) {
         auto r = load_host_trust(p, "10.11.99.1");
         return r.ok() ? Status() : Status(r.error());
       }},
      {"tablet-host-trust.json",
       [](const auto& p) { return bind_host_trust(p, "10.11.99.1", kFingerprint, kSerial); }},
      {"catalog-trust.json",
       [](const auto& p) {
         auto r = load_catalog_trust(p, 57);
         return r.ok() ? Status() : Status(r.error());
       }},
      {"catalog-trust.json", [](const auto& p) { return record_catalog_sequence(p, 61); }},
  };
  for (const Kind& kind : kinds) {
    if (std::string(kind.name) == "device" && geteuid() != 0) continue;  // mknod needs root
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(kind.name) + " as " + reader.file);
      const auto path = dir / reader.file;
      // This removes the entry itself and does not follow a link, so the shared targets
      // `record.json`, `catalog.json` and `fifo` survive for the next reader.
      std::filesystem::remove(path);
      kind.make(path);
      // Opening a FIFO for reading normally blocks until a writer appears, and `/dev/zero` never
      // ends. The one-second limit catches a reader that touches them before it checks the file
      // type.
      const auto started = std::chrono::steady_clock::now();
      Status read = reader.read(path);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().joined(),
                "cannot read " + path.string() + ": " + path.string() + kind.cause);
      // `symlink_status` looks at the link and not at its target, so a link to a good record does
      // not count as a regular file. The check would fail if a recording call had replaced the
      // entry with a new file.
      EXPECT_FALSE(std::filesystem::is_regular_file(
          std::filesystem::symlink_status(path)));  // left as it was
    }
  }
}

// Loading accepts upper-case hex digits, but a bind lowers its own serial and compares that with
// the stored text as it stands. Sixty-four `A` given here become sixty-four `a`, which differ from
// the file, even though the caller passed exactly what is stored.
TEST(HostTrust, AStoredUpperCaseSerialNeverMatches) {
  TempDir dir;
  const auto trust = dir / "tablet-host-trust.json";
  vd::testing::write_file(trust, "{\"schema\":1,\"host\":\"10.11.99.1\",\"fingerprint\":\"" + kFingerprint +
                                     "\",\"device_serial_hash\":\"" + std::string(64, 'A') + "\"}");
  EXPECT_TRUE(load_host_trust(trust, "10.11.99.1").ok());
  auto bound = bind_host_trust(trust, "10.11.99.1", kFingerprint, std::string(64, 'A'));
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(), "the trusted SSH identity now reports a different physical tablet");
}

TEST(HostTrust, LeftoverTemporaryFilesAndFailedMovesChangeNothing) {
  TempDir dir;
  const auto trust = dir / "tablet-host-trust.json";
  // What a process killed between writing and moving leaves behind.
  vd::testing::write_file(dir / ".tablet-host-trust.json.1.2.tmp", "{broken");
  ASSERT_TRUE(bind_host_trust(trust, "10.11.99.1", kFingerprint, kSerial).ok());
  EXPECT_TRUE(load_host_trust(trust, "10.11.99.1").ok());

  // A trust path that is a folder cannot be read: nothing is recorded, no temporary file stays.
  const auto blocked = dir / "blocked" / "tablet-host-trust.json";
  // The inner folder makes the trust path a non-empty folder, which a file cannot be moved over
  // either.
  std::filesystem::create_directories(blocked / "occupied");
  auto bound = bind_host_trust(blocked, "10.11.99.1", kFingerprint, kSerial);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(), "cannot read " + blocked.string());
  int temporaries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "blocked"))
    if (e.path().extension() == ".tmp") ++temporaries;
  EXPECT_EQ(temporaries, 0);
}

TEST(HostTrust, TwoProcessesSerialiseOnTheLock) {
  TempDir dir;
  const auto trust = dir / "tablet-host-trust.json";
  // Both children are started before either is waited for, so their binds can overlap. They use
  // the same path and serial but different keys, so just one of them can be the first to record.
  vd::testing::Child first("bind_trust", trust.string() + "|" + kFingerprint);
  vd::testing::Child second("bind_trust", trust.string() + "|" + kOtherFingerprint);
  int a = first.wait(), b = second.wait();
  // One records, the other then finds that record and refuses its different key.
  EXPECT_TRUE((a == 0 && b == 3) || (a == 3 && b == 0)) << a << " " << b;
  auto loaded = load_host_trust(trust, "10.11.99.1");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  // The stored key must belong to the child that reported success, which rules out a loser that
  // overwrote the winner's record.
  EXPECT_EQ((*loaded)->fingerprint, a == 0 ? kFingerprint : kOtherFingerprint);
}

}  // namespace
}  // namespace vd::runtime
