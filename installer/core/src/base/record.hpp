#pragma once

// Typed readers for stored records over the strict JSON tree, with the messages of the stored
// formats: "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ...",
// "invalid type: ..., expected ...", "invalid length N, expected struct X with M elements",
// each followed by " at line L column C".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vd::json {

// How a value is named in "invalid type: {}, expected ..." messages.
std::string unexpected_text(const Node& node);
Error invalid_type(const Node& node, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(const std::vector<std::string>& names);

Status read_value(const Node& node, std::string& out);
Status read_value(const Node& node, bool& out);
Status read_value(const Node& node, std::uint64_t& out);
Status read_value(const Node& node, std::uint32_t& out);
Status read_value(const Node& node, std::uint8_t& out);
Status read_value(const Node& node, std::int64_t& out);
Status read_value(const Node& node, Node& out);

template <class T>
Status read_value(const Node& node, std::optional<T>& out) {
  if (node.kind == Node::Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  VD_CHECK(read_value(node, value));
  out = std::move(value);
  return {};
}

template <class T>
Status read_value(const Node& node, std::vector<T>& out) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  out.clear();
  for (const Node& item : node.items) {
    T value{};
    VD_CHECK(read_value(item, value));
    out.push_back(std::move(value));
  }
  return {};
}

// Reads a string naming one of a fixed set of variants; never maps an unknown name silently.
template <class E>
Status read_enum(const Node& node, E& out, const std::vector<std::pair<std::string, E>>& variants) {
  if (node.kind != Node::Kind::String) return invalid_type(node, "variant identifier");
  for (const auto& [name, value] : variants) {
    if (node.string == name) {
      out = value;
      return {};
    }
  }
  std::vector<std::string> names;
  for (const auto& v : variants) names.push_back(v.first);
  return Error(at("unknown variant `" + node.string + "`, expected " + expected_one_of(names),
                  node.end));
}

// Reads one record from an object (fields by name) or an array (fields in declared order).
//
//   RecordReader r(node, "Artifact", RecordReader::DenyUnknown);
//   r.required("url", a.url);
//   r.optional("local_path", a.local_path);
//   VD_CHECK(r.finish());
class RecordReader {
 public:
  enum Unknown { DenyUnknown, IgnoreUnknown };

  RecordReader(const Node& node, std::string name, Unknown unknown)
      : node_(node), name_(std::move(name)), unknown_(unknown) {}

  // A field that must be present.
  template <class T>
  void required(std::string_view field, T& out) {
    add(field, false, [&out](const Node& n) { return read_value(n, out); });
  }
  // A field that takes its default (the value `out` already holds) when absent.
  template <class T>
  void defaulted(std::string_view field, T& out) {
    add(field, true, [&out](const Node& n) { return read_value(n, out); });
  }
  // An optional value: absent or null is none.
  template <class T>
  void optional(std::string_view field, std::optional<T>& out) {
    out.reset();
    add(field, true, [&out](const Node& n) { return read_value(n, out); });
  }
  // A field read by a function of the caller's.
  void custom(std::string_view field, bool has_default, std::function<Status(const Node&)> read) {
    add(field, has_default, std::move(read));
  }

  Status finish();

 private:
  struct Field {
    std::string name;
    bool has_default;
    std::function<Status(const Node&)> read;
    bool seen = false;
  };
  void add(std::string_view field, bool has_default, std::function<Status(const Node&)> read) {
    fields_.push_back(Field{std::string(field), has_default, std::move(read)});
  }

  const Node& node_;
  std::string name_;
  Unknown unknown_;
  std::vector<Field> fields_;
};

}  // namespace vd::json
