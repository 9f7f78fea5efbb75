/*
 * Checks how text is masked before it reaches the diagnostic log. The first tests call
 * redact_string and redact_value directly with a ready-made table, so they pin the matching rules
 * alone. The later ones register values on an open logger, log an event and read the written file
 * back, which also covers how the logger builds its table. There the redactions have to be
 * registered before the event is logged, and the event is looked up in the second line because the
 * log opens with a record of its own.
 */
#include <gtest/gtest.h>

#include "host/diagnostics.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

RedactionTable table_of(std::initializer_list<Redaction> entries) {
  // The logger keeps the table sorted; these tables are written in that order already.
  return RedactionTable(entries);
}

TEST(Redaction, RewritesStringsInOrder) {
  // The temporary folder lies inside the home folder, so its entry has to come first. With the
  // home folder in front, the Temp case would come out as "<user-home>\AppData\Local\Temp\x".
  const RedactionTable table = table_of({{"C:\\Users\\al\\AppData\\Local\\Temp", "<temporary-directory>"},
                                         {"C:\\Users\\al", "<user-home>"},
                                         {"10.11.99.1", "<tablet-address>"}});
  // Table paths match with either kind of slash. A confirmation token ends at white space, a comma
  // or a closing bracket, and needs no word break before it, as "preinstall:x" shows.
  // "install-delete-app-data:" stays because a hyphen, not a colon, follows "install". An already
  // masked serial_hash comes out unchanged, so masking twice does no harm.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\al\\file", "<user-home>\\file"},
      {"C:/Users/al/file", "<user-home>/file"},
      {"C:\\Users\\al\\AppData\\Local\\Temp\\x", "<temporary-directory>\\x"},
      {"ssh root@10.11.99.1:22", "ssh root@<tablet-address>:22"},
      {"token install:0123456789:slot-b", "token <confirmation-token>"},
      {"uninstall:abcdef0123:slot-a now", "<confirmation-token> now"},
      {"(restore:abc:slot-a)", "(<confirmation-token>)"},
      {"update:x,y", "<confirmation-token>,y"},
      {"preinstall:x", "pre<confirmation-token>"},
      {"a\xe2\x80\x83update:x", "a\xe2\x80\x83<confirmation-token>"},  // a Unicode space ends nothing before it
      {"update:x\xe2\x80\x83y", "<confirmation-token>\xe2\x80\x83y"},
      {"boot-android:abc:slot-a", "boot-android:abc:slot-a"},
      {"install-delete-app-data:abc:slot-b", "install-delete-app-data:abc:slot-b"},
      {"serial_hash=0a1b2c) and serial_hash=ffff]", "serial_hash=<device-id>) and serial_hash=<device-id>]"},
      {"serial_hash=<device-id>", "serial_hash=<device-id>"},
      {"serial_hash=", "serial_hash=<device-id>"},
      {"x serial_hash=ab}y", "x serial_hash=<device-id>}y"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_string(c.in, table), c.out) << c.in;
}

TEST(Redaction, LengthCapFallsOnACharacterBoundary) {
  // The cap counts bytes of kept text, and the marker comes on top of it: 16,384 letters pass
  // untouched, while 20,000 lose 3,616 and gain "<truncated>".
  const RedactionTable none;
  EXPECT_EQ(redact_string(std::string(16384, 'a'), none), std::string(16384, 'a'));
  EXPECT_EQ(redact_string(std::string(20000, 'a'), none), std::string(16384, 'a') + "<truncated>");
  // A two-byte letter straddling byte 16,384 is dropped whole.
  std::string straddling = std::string(16383, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(redact_string(straddling, none), std::string(16383, 'a') + "<truncated>");
  // The three-byte character fills offsets 16,382 to 16,384, one byte past the cap, so the cut
  // moves back to 16,382.
  std::string three = std::string(16382, 'a') + "\xe2\x82\xac" + "z";
  EXPECT_EQ(redact_string(three, none), std::string(16382, 'a') + "<truncated>");
}

TEST(Redaction, KeysStayValuesAreMasked) {
  const RedactionTable table = table_of({{"secret", "<redacted-secret>"}});
  // The key and the value are the same word, so a masked key would show. The list proves that
  // nested strings are reached while numbers and null pass through.
  Fields value = Fields{{"secret", "secret"}, {"list", Fields::array({"a secret", 3, nullptr})}};
  redact_value(value, table);
  EXPECT_EQ(json::compact(value), R"({"list":["a <redacted-secret>",3,null],"secret":"<redacted-secret>"})");
}

TEST(Redaction, LoggerKeepsTheLongestValueFirstAndTheFirstPlaceholder) {
  vd::testing::TempDir dir;
  // The environment lookup answers nothing, so the result does not hang on the variables of the
  // machine running the test.
  auto log = open_diagnostic_log(dir.path(), "t",
                                 LogSources{[](const char*) { return std::optional<std::string>(); }});
  ASSERT_TRUE(log.ok());
  // The shorter path is registered first on purpose: "/data/home/tmp/f" must still become
  // "<temporary-directory>/f", not "<user-home>/tmp/f".
  log->add_redaction("/data/home", "<user-home>");
  log->add_redaction("/data/home/tmp", "<temporary-directory>");
  log->add_redaction("/data/home", "<backup-directory>");  // a second registration keeps the first
  log->add_redaction("", "<redacted-secret>");             // an empty password registers nothing
  log->log_event("e", Fields{{"a", "/data/home/tmp/f"}, {"b", "/data/home/g"}, {"c", "x"}});
  auto lines = vd::testing::read_lines(log->current_log_path());
  EXPECT_NE(lines[1].find(R"({"a":"<temporary-directory>/f","b":"<user-home>/g","c":"x"})"), std::string::npos)
      << lines[1];
}

TEST(Redaction, PathRedactionRegistersPlainAbsoluteAndCanonicalForms) {
  vd::testing::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto log = open_diagnostic_log(dir.path() / "logs", "t",
                                 LogSources{[](const char*) { return std::optional<std::string>(); }});
  ASSERT_TRUE(log.ok());
  // Just the link is registered, yet the event below also spells the path through the real folder.
  // Both must be masked, so the link has to be resolved as well as taken literally.
  log->add_path_redaction(dir / "link", "<backup-directory>");
  log->log_event("e", Fields{{"a", (dir / "link" / "f").string()}, {"b", (dir / "real" / "f").string()}});
  auto lines = vd::testing::read_lines(log->current_log_path());
  EXPECT_NE(lines[1].find(R"({"a":"<backup-directory>/f","b":"<backup-directory>/f"})"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace vd::runtime
