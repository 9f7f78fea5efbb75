/*
 * Exercises the record reader through one sample structure that has required, optional, defaulted
 * and custom fields. Text is parsed to a node first and then read field by field, and `finish`
 * delivers the verdict. The order of the reader calls is also the order of the array form and of
 * the names in the "unknown field" message, so moving a call changes both.
 */
#include <gtest/gtest.h>

#include "base/record.hpp"

namespace vd::json {
namespace {

enum class Mode { Production, Test };

struct Sample {
  std::string name;
  std::uint64_t size = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // Not zero, so a test can tell an untouched default from a value that was read as 0.
  std::uint32_t small = 7;
  Mode mode = Mode::Production;
};

Status read_sample(const Node& node, Sample& out, RecordReader::Unknown unknown) {
  RecordReader r(node, "Sample", unknown);
  r.required("name", out.name);
  r.required("size", out.size);
  r.required("flag", out.flag);
  r.optional("note", out.note);
  r.defaulted("tags", out.tags);
  r.defaulted("small", out.small);
  // `mode` may be absent, as the three-element array below shows; `out.mode` then keeps its
  // default.
  r.custom("mode", true, [&out](const Node& n) {
    return read_enum(n, out.mode, {{"production", Mode::Production}, {"test", Mode::Test}});
  });
  return r.finish();
}

// Malformed text fails at `parse`, before a field is looked at. A sample is returned only if the
// whole record was accepted.
Result<Sample> read(std::string_view text, RecordReader::Unknown unknown = RecordReader::DenyUnknown) {
  VD_TRY(Node node, parse(text));
  Sample s;
  VD_CHECK(read_sample(node, s, unknown));
  return s;
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
  auto a = read(R"({"name":"n","size":5,"flag":true,"note":"x","tags":["p"],"small":3,"mode":"test"})");
  ASSERT_TRUE(a.ok()) << a.error().joined();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->size, 5u);
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(a->note, "x");
  EXPECT_EQ(a->tags, std::vector<std::string>{"p"});
  EXPECT_EQ(a->small, 3u);
  EXPECT_EQ(a->mode, Mode::Test);

  // Elements fill the fields in the order they are declared to the reader. Three are enough
  // because the other four may be missing.
  auto b = read(R"(["n",5,false])");
  ASSERT_TRUE(b.ok()) << b.error().joined();
  EXPECT_EQ(b->name, "n");
  EXPECT_FALSE(b->note.has_value());
  EXPECT_EQ(b->small, 7u);
}

// Each message names the place where the problem became certain. A missing field is known only at
// the closing brace, column 21 of the first case, while a duplicate is known at the end of the
// second key, column 18. 4294967296 is 2^32, one more than a u32 holds. The array with eight
// elements is refused at the eighth, column 30.
TEST(RecordReader, RefusesWithTheStoredFormatsMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"n","size":5})", "missing field `flag` at line 1 column 21"},
      {R"({"name":"n","name":"m","size":5,"flag":true})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","extra":1,"size":5,"flag":true})",
       "unknown field `extra`, expected one of `name`, `size`, `flag`, `note`, `tags`, `small`, `mode` "
       "at line 1 column 19"},
      {R"({"name":5,"size":5,"flag":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"n","size":"5","flag":true})",
       "invalid type: string \"5\", expected u64 at line 1 column 22"},
      {R"({"name":"n","size":-1,"flag":true})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"n","size":1.5,"flag":true})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"n","size":5,"flag":null})", "invalid type: null, expected a boolean at line 1 column 32"},
      {R"({"name":"n","size":5,"flag":true,"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {R"({"name":"n","size":5,"flag":true,"mode":"other"})",
       "unknown variant `other`, expected `production` or `test` at line 1 column 47"},
      {R"({"name":"n","size":5,"flag":true,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 42"},
      {R"(["n",5])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 7"},
      {R"(["n",5,true,null,[],1,"test",9])", "trailing characters at line 1 column 30"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto s = read(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    // The whole text is compared, so wording and position are both fixed.
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
}

TEST(RecordReader, UnknownFieldsCanBeIgnoredButMustBeWellFormed) {
  auto s = read(R"({"name":"n","size":5,"flag":true,"extra":{"deep":[1]}})", RecordReader::IgnoreUnknown);
  ASSERT_TRUE(s.ok()) << s.error().joined();
  // The inner array is closed by a brace. Ignoring a field skips its meaning, not its syntax,
  // since the text is parsed in full first.
  EXPECT_FALSE(read(R"({"name":"n","size":5,"flag":true,"extra":{"deep":[1}})", RecordReader::IgnoreUnknown)
                   .ok());
}

// Covers the wording for none, one and two names; from three on the list begins with "one of", as
// in the unknown-field message above.
TEST(RecordReader, NamesOneOrTwoExpectedFields) {
  EXPECT_EQ(expected_one_of({}), "there are no fields");
  EXPECT_EQ(expected_one_of({"a"}), "`a`");
  EXPECT_EQ(expected_one_of({"a", "b"}), "`a` or `b`");
}

}  // namespace
}  // namespace vd::json
