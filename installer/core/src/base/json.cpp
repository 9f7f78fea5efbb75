/*
 * Parses JSON text into a tree of nodes with end positions, writes library values as text, and
 * checks or repairs UTF-8. For a parse, nlohmann's SAX parser pulls bytes through an iterator that
 * bumps a counter, and the tree builder reads that same counter to place the value just finished.
 * Open arrays and objects wait on a stack until their closing event moves them into their parent
 * or makes them the root. A failure stops the parser and leaves a text in the builder, which
 * becomes the returned error before anything after the root is looked at.
 */
#include "base/json.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace vd::json {
namespace {

// Input iterator that counts the bytes the parser has taken, so each value can be given a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one counter through the pointer, so a byte is counted whichever copy the parser
  // advances. The counter must outlive them.
  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

Position position_at(std::string_view text, std::size_t offset) {
  Position pos;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

// Turns SAX events into nodes; a handler that returns false stops the parser. The text and the
// counter are borrowed, so both must outlive the builder.
class TreeBuilder : public nlohmann::json_sax<Sorted> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* taken, std::size_t max_depth)
      : text_(text), taken_(taken), max_depth_(max_depth) {}

  bool null() override { return scalar(Node{}); }
  bool boolean(bool value) override {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = value;
    return scalar(std::move(n));
  }
  // nlohmann reports integers written with a minus sign here, -0 included, and the others as
  // unsigned.
  bool number_integer(number_integer_t value) override {
    Node n;
    n.kind = Node::Kind::Signed;
    n.signed_value = value;
    return number(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = value;
    return number(std::move(n));
  }
  // Integers that do not fit 64 bits also arrive here. The source text is kept beside the double,
  // which may have rounded it.
  bool number_float(number_float_t value, const string_t& source) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.float_value = value;
    n.string = source;
    return number(std::move(n));
  }
  bool string(string_t& value) override {
    Node n;
    n.kind = Node::Kind::String;
    n.string = std::move(value);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Node n;
    n.kind = Node::Kind::Object;
    stack_.push_back(std::move(n));
    return true;
  }
  // The member is stored at once with a Null value, and the event of its value fills it in later
  // through place. A repeated key gets a second entry.
  bool key(string_t& value) override {
    Member m;
    m.key = std::move(value);
    m.key_end = here();
    stack_.back().members.push_back(std::move(m));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Node n;
    n.kind = Node::Kind::Array;
    stack_.push_back(std::move(n));
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t byte, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = ex.what();
    auto colon = what.find(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    // The library counts bytes from 1, so one is taken off to get an offset; a count of 0 stays 0
    // because the unsigned subtraction would wrap.
    error_ = at(reason, position_at(text_, byte == 0 ? 0 : byte - 1));
    return false;
  }

  bool done() const { return has_root_; }
  // Moves the tree out, so it can be taken only once.
  Node take_root() { return std::move(root_); }
  std::size_t root_end_offset() const { return root_end_; }
  const std::string& error() const { return error_; }

 private:
  Position here() const { return position_of(*taken_); }

  bool too_deep() {
    // Asked before the push, so the stack never holds more than the limit: with a limit of 1,
    // "[1]" is read and "[[1]]" is refused at its second bracket.
    if (stack_.size() < max_depth_) return false;
    error_ = at("recursion limit exceeded", here());
    return true;
  }

  // Positions are asked for in almost rising order; walking on from the last one keeps a large
  // document linear instead of rescanning it from the start for every value.
  Position position_of(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    while (cached_offset_ > offset) {
      // Stepping back over a line feed would need the length of the line before it, which is not
      // kept, so the walk restarts from the beginning of the text.
      if (text_[cached_offset_ - 1] == '\n' || cached_.column == 0) {
        cached_offset_ = 0;
        cached_ = Position{};
        break;
      }
      --cached_offset_;
      --cached_.column;
    }
    for (; cached_offset_ < offset; ++cached_offset_) {
      if (text_[cached_offset_] == '\n') {
        ++cached_.line;
        cached_.column = 0;
      } else {
        ++cached_.column;
      }
    }
    return cached_;
  }

  bool number(Node n) {
    // The lexer reads one byte past a number (unless the input ended): give that byte back.
    std::size_t end = *taken_;
    // After "12," the counter is 3 and the last byte taken is the comma, so the number ends at 2.
    // When the text is just "12", the last byte is a digit and the end stays at 2.
    if (end > 0 && end <= text_.size()) {
      char last = text_[end - 1];
      bool numeric = (last >= '0' && last <= '9');
      if (!numeric) --end;
    }
    return place(std::move(n), end);
  }
  bool scalar(Node n) { return place(std::move(n), *taken_); }
  bool close() {
    // The node leaves the stack before it is placed, so that the top is then its parent and not
    // itself.
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return place(std::move(n), *taken_);
  }
  bool place(Node n, std::size_t end_offset) {
    n.end = position_of(end_offset);
    // With no open container the value is the root, and its end offset is where the check for
    // trailing characters begins.
    if (stack_.empty()) {
      root_ = std::move(n);
      has_root_ = true;
      root_end_ = end_offset;
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      // Inside an object the key event has already added the member, so the last one is waiting
      // for this value.
      parent.members.back().value = std::move(n);
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* taken_;
  std::size_t max_depth_;
  mutable std::size_t cached_offset_ = 0;
  mutable Position cached_;
  std::vector<Node> stack_;
  Node root_;
  bool has_root_ = false;
  std::size_t root_end_ = 0;
  std::string error_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string at(std::string message, Position position) {
  return std::move(message) + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

Result<Node> parse(std::string_view text) { return parse(text, kMaxDepth); }

Result<Node> parse(std::string_view text, std::size_t max_depth) {
  max_depth = std::min(max_depth, kMaxDepth);
  std::size_t taken = 0;
  TreeBuilder builder(text, &taken, max_depth);
  CountingIterator first(text.data(), &taken);
  CountingIterator last(text.data() + text.size(), &taken);
  bool parsed = false;
  try {
    // With strict off the library accepts text after the first value, which leaves that check and
    // its wording to the loop below.
    parsed = Sorted::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                               /*strict=*/false);
  } catch (const std::exception& ex) {
    return Error(std::string("cannot parse JSON: ") + ex.what());
  }
  if (!parsed || !builder.done()) {
    if (!builder.error().empty()) return Error(builder.error());
    return Error(at("EOF while parsing a value", position_at(text, text.size())));
  }
  for (std::size_t i = builder.root_end_offset(); i < text.size(); ++i) {
    // One is added so that the column counts the offending character itself: in "1 x" the root
    // ends at 1, the x is at offset 2, and the error says column 3.
    if (!is_json_space(text[i])) return Error(at("trailing characters", position_at(text, i + 1)));
  }
  return builder.take_root();
}

// An indent of -1 keeps the output on one line, and the false argument leaves non-ASCII characters
// unescaped. The default error handler would throw on invalid UTF-8.
std::string compact(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string compact(const Sorted& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string pretty(const Ordered& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Ordered to_ordered(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Boolean:
      return node.boolean;
    case Node::Kind::Unsigned:
      return node.unsigned_value;
    case Node::Kind::Signed:
      return node.signed_value;
    case Node::Kind::Float:
      return node.float_value;
    case Node::Kind::String:
      return node.string;
    case Node::Kind::Array: {
      Ordered out = Ordered::array();
      for (const Node& item : node.items) out.push_back(to_ordered(item));
      return out;
    }
    case Node::Kind::Object: {
      Ordered out = Ordered::object();
      // Assigning to a key that exists keeps its first place: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      for (const Member& m : node.members) out[m.key] = to_ordered(m.value);
      return out;
    }
  }
  return nullptr;
}

namespace {

// What a lead byte asks of the bytes after it: how many continue it, and the bounds of the first
// (which rule out overlong forms, surrogates and code points past U+10FFFF).
struct Utf8Lead {
  std::size_t need;
  unsigned char lo;
  unsigned char hi;
};

std::optional<Utf8Lead> utf8_lead(unsigned char c) {
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return Utf8Lead{1, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate, so ED A0 80 fails at A0.
    return Utf8Lead{2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                    static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return Utf8Lead{3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                    static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return std::nullopt;
}

// The lead byte at text[i] and as many of the bytes after it as continue its sequence.
std::size_t utf8_prefix_length(std::string_view text, std::size_t i, const Utf8Lead& lead) {
  std::size_t len = 1;
  // Stops at the first byte that does not fit or at the end of the text: for E2 82 41 the lead
  // needs two more bytes, 82 fits and 41 does not, so the length is 2.
  for (std::size_t k = 1; k <= lead.need && i + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) break;
    ++len;
  }
  return len;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  const auto lead = utf8_lead(c);
  if (!lead) return 0;
  const std::size_t len = utf8_prefix_length(text, i, *lead);
  // A sequence that is cut short counts as invalid, not as a shorter valid one.
  return len == lead->need + 1 ? len : 0;
}

// Length of the maximal invalid subpart starting at i (at least 1), per the Unicode recommendation.
std::size_t invalid_subpart_length(std::string_view text, std::size_t i) {
  const auto lead = utf8_lead(static_cast<unsigned char>(text[i]));
  // A byte that cannot lead a sequence is a subpart of its own, so the result is never 0 and the
  // caller's loop moves on.
  return lead ? utf8_prefix_length(text, i, *lead) : 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // The whole subpart is skipped for one replacement: E2 82 41 becomes one U+FFFD followed by
      // "A", while ED A0 80 becomes three.
      i += invalid_subpart_length(text, i);
    }
  }
  return out;
}

}  // namespace vd::json
