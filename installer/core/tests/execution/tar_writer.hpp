#pragma once

// Writes tar members byte by byte for tests, including the malformed ones no tar program makes.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace vd::testing {

struct TarMember {
  std::string name;
  char type = '0';
  unsigned mode = 0644;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string data;
  std::string link;
  std::string prefix;
  // The size field when it must differ from the data's length.
  std::optional<std::uint64_t> size;
  // GNU's "ustar  \0" instead of POSIX's "ustar\0" "00".
  bool gnu = false;
  // Edits the raw header before its checksum is written.
  std::function<void(std::string& header)> edit;
  // The raw checksum field, written as is instead of the correct sum.
  std::optional<std::string> checksum;
};

inline void put_field(std::string& header, std::size_t at, std::size_t width,
                      const std::string& text) {
  header.replace(at, width, std::string(width, '\0'));
  header.replace(at, std::min(width, text.size()), text.substr(0, width));
}

inline std::string octal_field(std::uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
  return text;
}

inline std::string tar_header(const TarMember& m) {
  std::string h(512, '\0');
  put_field(h, 0, 100, m.name);
  put_field(h, 100, 8, octal_field(m.mode, 7));
  put_field(h, 108, 8, octal_field(m.uid, 7));
  put_field(h, 116, 8, octal_field(m.gid, 7));
  put_field(h, 124, 12, octal_field(m.size.value_or(m.data.size()), 11));
  put_field(h, 136, 12, octal_field(1700000000, 11));
  h[156] = m.type;
  put_field(h, 157, 100, m.link);
  if (m.gnu) {
    h.replace(257, 8, std::string("ustar  \0", 8));
  } else {
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
  }
  put_field(h, 345, 155, m.prefix);
  if (m.edit) m.edit(h);
  if (m.checksum) {
    put_field(h, 148, 8, *m.checksum);
  } else {
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put_field(h, 148, 8, octal_field(sum, 6));
    h[155] = ' ';
  }
  return h;
}

inline std::string tar_padding(std::size_t size) {
  return std::string((512 - size % 512) % 512, '\0');
}

// Header, data and the padding to the next block.
inline std::string tar_member(const TarMember& m) {
  return tar_header(m) + m.data + tar_padding(m.data.size());
}

// A GNU long-name record for the member that follows it.
inline std::string tar_long_name(const std::string& name) {
  TarMember record{.name = "././@LongLink", .type = 'L', .data = name + std::string(1, '\0')};
  record.gnu = true;
  return tar_member(record);
}

inline std::string tar_end() { return std::string(1024, '\0'); }

}  // namespace vd::testing
