#pragma once

// The part of the WHATWG URL Standard the catalog's address rules need: absolute URLs of the
// special schemes parsed and serialised as a browser does (lower-cased scheme and host, IPv4 and
// IPv6 hosts in their canonical forms, default port dropped, dot segments resolved,
// percent-encoding applied). Other schemes are recognised only far enough to be refused by those
// rules. Hosts outside ASCII are refused rather than converted to their IDNA form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::core {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded; empty when none
  std::optional<std::string> host;    // serialised: lower-case domain, dotted IPv4 or "[...]" IPv6
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised; "/..." for special schemes
  std::optional<std::string> query;   // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without "#"; present (maybe empty) when "#" was given

  std::string href() const;
  // "scheme://host" with ":port" when a non-default port is named.
  std::string origin() const;
};

Result<Url> parse_url(std::string_view input);

// Scheme, host and port equal (an absent port counting as 443).
bool same_origin(const Url& a, const Url& b);

}  // namespace vd::core
