/*
 * Fills typed fields from a parsed JSON node and words each mismatch with the position where the
 * offending value or key ended. The record reader's finish walks an object by key or an array by
 * field order and hands each value to its field's read; the read_value overloads check the node's
 * kind and range before they write the output. The first failure is returned at once, so fields
 * handled earlier have already been read by then.
 */
#include "base/record.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace vd::json {
namespace {

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: bytes of a multi-byte character would be negative
        // and count as control characters, but this way they are copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string float_text(double value) {
  // A whole number below 1e16 has at most 16 digits, so a precision of 17 prints it without an
  // exponent and ".0" can be added to mark it as a float: 5 becomes "5.0". Larger values may print
  // with an exponent and get no suffix.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    std::ostringstream s;
    s.precision(17);
    s << value;
    return s.str() + ".0";
  }
  std::ostringstream s;
  s.precision(17);
  s << value;
  return s.str();
}

template <class T>
Status read_unsigned(const Node& node, T& out, std::string_view expected) {
  if (node.kind == Node::Kind::Unsigned) {
    // Compared at full 64-bit width before the cast, which would otherwise wrap: 300 read as u8 is
    // refused instead of becoming 44.
    if (node.unsigned_value > std::numeric_limits<T>::max()) {
      return Error(at("invalid value: integer `" + std::to_string(node.unsigned_value) +
                          "`, expected " + std::string(expected),
                      node.end));
    }
    out = static_cast<T>(node.unsigned_value);
    return {};
  }
  if (node.kind == Node::Kind::Signed) {
    // The parser yields a non-negative signed node for -0. It is retried as unsigned, so the
    // recursion goes one level deep.
    if (node.signed_value >= 0) {
      Node copy = node;
      copy.kind = Node::Kind::Unsigned;
      copy.unsigned_value = static_cast<std::uint64_t>(node.signed_value);
      return read_unsigned(copy, out, expected);
    }
    return Error(at("invalid value: integer `" + std::to_string(node.signed_value) +
                        "`, expected " + std::string(expected),
                    node.end));
  }
  return invalid_type(node, expected);
}

}  // namespace

std::string unexpected_text(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(node.signed_value) + "`";
    case Node::Kind::Float:
      return "floating point `" + float_text(node.float_value) + "`";
    case Node::Kind::String:
      return "string " + debug_quoted(node.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error(at("invalid type: " + unexpected_text(node) + ", expected " + std::string(expected),
                  node.end));
}

std::string expected_one_of(const std::vector<std::string>& names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

// The output is written only after the kind check, so on a mismatch it keeps its earlier value.
Status read_value(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
  out = node.string;
  return {};
}

Status read_value(const Node& node, bool& out) {
  if (node.kind != Node::Kind::Boolean) return invalid_type(node, "a boolean");
  out = node.boolean;
  return {};
}

Status read_value(const Node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }
Status read_value(const Node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
Status read_value(const Node& node, std::uint8_t& out) { return read_unsigned(node, out, "u8"); }

Status read_value(const Node& node, std::int64_t& out) {
  if (node.kind == Node::Kind::Signed) {
    out = node.signed_value;
    return {};
  }
  if (node.kind == Node::Kind::Unsigned) {
    // The limit is cast to unsigned so that both sides compare as such; 9223372036854775808 is the
    // first value refused.
    if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(at("invalid value: integer `" + std::to_string(node.unsigned_value) +
                          "`, expected i64",
                      node.end));
    }
    out = static_cast<std::int64_t>(node.unsigned_value);
    return {};
  }
  return invalid_type(node, "i64");
}

// Takes a value of any kind, null included, as a full copy of its subtree.
Status read_value(const Node& node, Node& out) {
  out = node;
  return {};
}

// An object's fields are marked as seen and not reset here, so a second call on the same reader
// would report duplicates.
Status RecordReader::finish() {
  const std::string expected = "struct " + name_;
  if (node_.kind == Node::Kind::Object) {
    for (const Member& member : node_.members) {
      Field* field = nullptr;
      for (Field& f : fields_) {
        // The search does not stop at a match, so if two fields share a name the last one gets the
        // value.
        if (f.name == member.key) field = &f;
      }
      if (!field) {
        if (unknown_ == DenyUnknown) {
          std::vector<std::string> names;
          for (const Field& f : fields_) names.push_back(f.name);
          return Error(at("unknown field `" + member.key + "`, expected " + expected_one_of(names),
                          member.key_end));
        }
        // Other modes skip the unknown member, and repeats of it are not reported either.
        continue;
      }
      if (field->seen) {
        return Error(at("duplicate field `" + member.key + "`", member.key_end));
      }
      field->seen = true;
      VD_CHECK(field->read(member.value));
    }
    for (const Field& f : fields_) {
      // Fields are checked in the order they were declared, so the first missing one is named, at
      // the end of the object.
      if (!f.seen && !f.has_default) {
        return Error(at("missing field `" + f.name + "`", node_.end));
      }
    }
    return {};
  }
  if (node_.kind == Node::Kind::Array) {
    std::size_t i = 0;
    for (; i < fields_.size(); ++i) {
      if (i >= node_.items.size()) {
        // Moves on instead of stopping, because a later field without a default must still fail.
        // With three required fields and one item, i is 1 and the message says "invalid length 1".
        if (fields_[i].has_default) continue;
        return Error(at("invalid length " + std::to_string(i) + ", expected " +
                            expected + " with " + std::to_string(fields_.size()) + " elements",
                        node_.end));
      }
      VD_CHECK(fields_[i].read(node_.items[i]));
    }
    if (node_.items.size() > fields_.size()) {
      // Points to the end of the first surplus item, after the fields' own values have been read.
      return Error(at("trailing characters", node_.items[fields_.size()].end));
    }
    return {};
  }
  return invalid_type(node_, expected);
}

}  // namespace vd::json
