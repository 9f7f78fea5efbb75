/*
 * Checks the URL parser against a table of browser results, then covers what that table cannot
 * express: absent against empty parts, the refusal of non-ASCII hosts, and the comparison of
 * origins.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vd::core {
namespace {

// The table holds what a browser's URL parser made of each input (see fixtures/make_url_table.js).
TEST(UrlParser, AgreesWithTheBrowserTable) {
  std::ifstream in(std::string(VD_TEST_FIXTURES) + "/url_table.json");
  ASSERT_TRUE(in) << "url_table.json is missing";
  std::stringstream text;
  text << in.rdbuf();
  const auto rows = nlohmann::json::parse(text.str());
  // Guards against an empty or cut table, with which the loop would pass without testing much.
  ASSERT_GE(rows.size(), 100u);
  for (const auto& row : rows) {
    const std::string input = row["input"];
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    // Refusals must agree as well: a URL accepted here but not by the browser fails the row.
    ASSERT_EQ(url.ok(), row["ok"].get<bool>()) << (url.ok() ? url->href() : url.error().joined());
    if (!url.ok()) continue;
    EXPECT_EQ(url->href(), row["href"].get<std::string>());
    // The browser keeps the colon in the protocol; the scheme here is stored without it.
    EXPECT_EQ(url->scheme + ":", row["protocol"].get<std::string>());
    EXPECT_EQ(url->username, row["username"].get<std::string>());
    EXPECT_EQ(url->password, row["password"].get<std::string>());
    EXPECT_EQ(url->host.value_or(""), row["hostname"].get<std::string>());
    // The table writes an absent host or port as an empty string, so missing values are mapped to
    // that.
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", row["port"].get<std::string>());
    EXPECT_EQ(url->path, row["pathname"].get<std::string>());
  }
}

TEST(UrlParser, TellsAnEmptyQueryAndFragmentFromNone) {
  auto none = parse_url("https://example.org/a");
  // A bare "?" or "#" leaves a part that is present but empty, which a rule forbidding queries or
  // fragments has to notice.
  auto empty = parse_url("https://example.org/a?#");
  ASSERT_TRUE(none.ok() && empty.ok());
  EXPECT_FALSE(none->query.has_value());
  EXPECT_FALSE(none->fragment.has_value());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
}

TEST(UrlParser, RefusesHostsOutsideAscii) { EXPECT_FALSE(parse_url("https://exämple.org/x").ok()); }

TEST(UrlParser, ComparesOriginsByNormalisedSchemeHostAndPort) {
  auto a = parse_url("https://releases.example.org/index.json");
  // Case is folded and 443 is the HTTPS default, so this has the same origin as `a`; 8443 remains
  // a difference.
  auto same = parse_url("HTTPS://RELEASES.example.org:443/usage");
  auto other_port = parse_url("https://releases.example.org:8443/usage");
  auto v6a = parse_url("https://[2001:db8::1]/a");
  // The long form shortens to 2001:db8::1, so both spellings name one host.
  auto v6b = parse_url("https://[2001:DB8:0:0:0:0:0:1]:443/b");
  ASSERT_TRUE(a.ok() && same.ok() && other_port.ok() && v6a.ok() && v6b.ok());
  EXPECT_TRUE(same_origin(*a, *same));
  EXPECT_FALSE(same_origin(*a, *other_port));
  EXPECT_TRUE(same_origin(*v6a, *v6b));
  EXPECT_EQ(other_port->origin(), "https://releases.example.org:8443");
}

}  // namespace
}  // namespace vd::core
