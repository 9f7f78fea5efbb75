#pragma once

// The one strict JSON reader of the program and its two writers.
//
// Reading yields a tree that remembers where each value ended, so record readers (record.hpp) can
// report "... at line L column C" the way the stored formats' messages are worded.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vd::json {

using Ordered = nlohmann::ordered_json;  // keys in insertion order: records
using Sorted = nlohmann::json;           // keys in ascending byte order: diagnostic lines

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

struct Node {
  enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;  // the text of a string, or the source text of a number
  std::vector<Node> items;
  std::vector<Member> members;  // in document order; duplicates kept for the record readers
  Position end;                 // just after the value

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

struct Member {
  std::string key;
  Position key_end;
  Node value;
};

// Arrays and objects nested deeper than this are refused ("recursion limit exceeded"). Every tree
// comes from `parse`, so the recursive walks over it (its destructor, `to_ordered`, the record
// readers) stay within this depth whatever text arrives from outside.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON value; only JSON white space may follow it ("trailing characters" otherwise).
Result<Node> parse(std::string_view text);
// The same with a lower limit than kMaxDepth (a higher one is lowered to it).
Result<Node> parse(std::string_view text, std::size_t max_depth);

// Appends " at line L column C".
std::string at(std::string message, Position position);

// One line, no spaces; invalid UTF-8 becomes U+FFFD instead of failing.
std::string compact(const Ordered& value);
std::string compact(const Sorted& value);
// Two-space indentation, no final line feed.
std::string pretty(const Ordered& value);

// Back to a plain value, keeping the document's key order (the last of duplicate keys wins).
Ordered to_ordered(const Node& node);

// Replaces invalid UTF-8 sequences with U+FFFD, one per maximal invalid subpart.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace vd::json
