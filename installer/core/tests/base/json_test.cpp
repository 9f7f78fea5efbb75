/*
 * Pins how the strict parser reads text, where it reports errors, and how the writers and the
 * UTF-8 helpers treat awkward bytes. The parser tests go from text to a `Node` tree or to a
 * message with a position; the writer tests go from a value to exact output. Positions matter
 * beyond this group, because the record reader's messages carry them too.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vd::json {
namespace {

TEST(StrictJson, ParsesNestedValuesAndKeepsMemberOrder) {
  auto node = parse(R"({"b":1,"a":[true,null,"x",-2,1.5]})");
  ASSERT_TRUE(node.ok()) << node.error().joined();
  ASSERT_EQ(node->members.size(), 2u);
  EXPECT_EQ(node->members[0].key, "b");
  EXPECT_EQ(node->members[1].key, "a");
  const Node& array = node->members[1].value;
  ASSERT_EQ(array.items.size(), 5u);
  EXPECT_EQ(array.items[0].kind, Node::Kind::Boolean);
  EXPECT_EQ(array.items[1].kind, Node::Kind::Null);
  EXPECT_EQ(array.items[2].string, "x");
  EXPECT_EQ(array.items[3].signed_value, -2);
  EXPECT_EQ(array.items[4].kind, Node::Kind::Float);
}

// The parser keeps both members, so that a reader can refuse the duplicate by name and position
// instead of silently losing one.
TEST(StrictJson, KeepsDuplicateKeysForTheRecordReaders) {
  auto node = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->members.size(), 2u);
}

TEST(StrictJson, RefusesTrailingCharactersWithPosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"12 3", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto node = parse(c.text);
    ASSERT_FALSE(node.ok()) << c.text;
    EXPECT_EQ(node.error().message(), c.message) << c.text;
  }
}

TEST(StrictJson, AcceptsTrailingJsonWhiteSpaceOnly) {
  EXPECT_TRUE(parse("{}\n \t\r\n").ok());
  EXPECT_TRUE(parse("12\n").ok());
  // A vertical tab is white space to C but not to JSON.
  EXPECT_FALSE(parse("{}\v").ok());
}

TEST(StrictJson, SyntaxErrorsCarryAPosition) {
  // Covers empty input, an unclosed object, a missing colon, a trailing comma, a cut literal and a
  // raw control character inside a string.
  for (const char* text : {"", "{", R"({"a" 1})", "[1,]", R"({"a":tru})", "\"\x01\""}) {
    auto node = parse(text);
    ASSERT_FALSE(node.ok()) << text;
    EXPECT_NE(node.error().message().find(" at line "), std::string::npos) << node.error().message();
  }
}

TEST(StrictJson, PositionsPointAfterTheirValue) {
  auto node = parse("{\n  \"a\": \"xy\",\n  \"b\": 12\n}");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->members[0].value.end.line, 2u);
  // The end is the column of the value's last character: after two spaces, "a", a colon and a
  // space, "xy" with its quotes fills columns 8 to 11.
  EXPECT_EQ(node->members[0].value.end.column, 11u);
  EXPECT_EQ(node->members[1].value.end.line, 3u);
  EXPECT_EQ(node->members[1].value.end.column, 9u);
  EXPECT_EQ(node->end.line, 4u);
  EXPECT_EQ(node->end.column, 1u);
}

TEST(JsonWriters, CompactAndPrettyForms) {
  Ordered value = Ordered::object();
  value["z"] = 1;
  value["a"] = Ordered::array({"x", true});
  value["e"] = Ordered::object();
  // Members stay in insertion order, z before a, and an empty object remains {} in both forms.
  EXPECT_EQ(compact(value), R"({"z":1,"a":["x",true],"e":{}})");
  EXPECT_EQ(pretty(value), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    true\n  ],\n  \"e\": {}\n}");
}

TEST(JsonWriters, EscapesOnlyWhatJsonRequires) {
  Sorted value = std::string("tab\t quote\" slash/ esc\x1b del\x7f \xc3\xa9");
  // The slash, the DEL byte and the two-byte é go out unchanged; only the tab, the quote and the
  // escape byte are escaped.
  EXPECT_EQ(compact(value), "\"tab\\t quote\\\" slash/ esc\\u001b del\x7f \xc3\xa9\"");
}

TEST(JsonWriters, InvalidUtf8NeverThrows) {
  // The literal is split so that the hexadecimal escape does not swallow the b. Both bad bytes
  // become a replacement character of their own.
  Sorted value = std::string("a\xff\xfe" "b");
  EXPECT_EQ(compact(value), "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"");
}

TEST(Parse, EveryParseHasTheNestingLimit) {
  const std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ASSERT_TRUE(parse(at_limit).ok());
  EXPECT_TRUE(to_ordered(*parse(at_limit)).is_array());
  // A caller can lower the limit but not raise it: all three requests fail at the same bracket,
  // column 129, one past the 128 allowed.
  for (std::size_t asked : {kMaxDepth, kMaxDepth * 8, SIZE_MAX}) {
    auto refused = parse("[" + at_limit + "]", asked);
    ASSERT_FALSE(refused.ok()) << asked;
    EXPECT_EQ(refused.error().joined(), "recursion limit exceeded at line 1 column 129");
  }
  EXPECT_EQ(parse("[[[]]]", 2).error().joined(), "recursion limit exceeded at line 1 column 3");
}

// A truncated three-byte sequence gives one replacement, since its bytes began a valid character.
// The surrogate gives three and the overlong form two, since there no byte can continue the one
// before it.
TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xe2\x82" "b", "a\xEF\xBF\xBD" "b"},      // truncated three-byte sequence
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
    // Ties the two helpers together: text is valid exactly when sanitizing leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace vd::json
