/*
 * Downloads size-limited text documents over https, decides which artifact redirect may be
 * followed, and probes whether a test release can be fetched. Addresses pass
 * check_control_document_url before a client is created. During a transfer the header callback
 * judges status and declared length, and the body callback enforces the size as bytes arrive; both
 * stop it by returning an error. What they record in shared locals then tells a refused or broken
 * answer from a server that was never reached.
 */
#include "catalog/fetch.hpp"

#include "base/json.hpp"
#include "host/digest.hpp"
#include "platform/clock.hpp"

#include <chrono>

namespace vd::runtime {
namespace {

bool plain_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty parts: "/a/b" gives an empty part, "a" and "b", and an empty path gives one empty
// part. The views point into the caller's string, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::uint64_t unix_time_ns() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

Result<core::Url> check_control_document_url(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url.ok()) return std::move(url).error().context("control-document URL is malformed");
  if (url->scheme != "https" || !url->host) return Error("control documents may only be fetched over https");
  if (!url->username.empty() || !url->password.empty())
    return Error("control-document URLs may not contain credentials");
  if (url->fragment) return Error("control-document URLs may not contain a fragment");
  return url;
}

Result<core::Url> add_test_probe_query(std::string_view address, std::uint64_t unix_time_ns) {
  VD_TRY(core::Url url, check_control_document_url(address));
  // An existing query is refused because the assignment below would replace it.
  if (url.query) return Error("test release artifact URLs may not contain a query");
  url.query = "vd_test_probe=" + std::to_string(unix_time_ns);
  return url;
}

Result<std::string> fetch_control_document(std::string_view address, std::size_t limit,
                                           const HttpsClientSeams& seams) {
  VD_TRY(core::Url url, check_control_document_url(address));
  VD_TRY(HttpsClient client, HttpsClient::create(HttpsClientKind::ControlDocument, seams));
  const std::string limit_text = "control document exceeds the " + std::to_string(limit) + " byte limit";
  bool answered = false;
  bool refused_by_us = false;
  std::string body;
  auto response = client.send(
      HttpRequest{.url = url.href()},
      [&](const HttpResponse& r) -> Status {
        answered = true;
        if (r.status >= 400 && r.status <= 599) {
          refused_by_us = true;
          return http_status_error(r);
        }
        if (r.content_length && *r.content_length > limit) {
          refused_by_us = true;
          return Error(limit_text);
        }
        return {};
      },
      [&](const char* data, std::size_t size) -> Status {
        // Checked before appending, so body never grows past the limit: with a limit of 100 and 90
        // bytes held, a chunk of 10 fits and one of 11 is refused. This also covers answers
        // without a declared length.
        if (body.size() + size > limit) {
          refused_by_us = true;
          return Error(limit_text);
        }
        body.append(data, size);
        return {};
      });
  if (!response.ok()) {
    // Once a response has begun, its error is passed on as it is; "cannot reach" is added only
    // when no answer arrived.
    if (refused_by_us || answered) return std::move(response).error();
    return std::move(response).error().context("cannot reach " + std::string(address));
  }
  if (!json::is_valid_utf8(body)) return Error("control document is not UTF-8");
  return body;
}

// Both addresses must be https on their fixed hosts, without port, credentials or fragment. A list
// of more than one requested address is refused, so a second hop does not pass. The first address
// may not have a query, but the target may.
bool allowed_artifact_host(const std::vector<std::string>& requested, const std::string& next) {
  if (requested.size() != 1) return false;
  auto first = core::parse_url(requested[0]);
  if (!first.ok() || first->scheme != "https" || first->host != std::string(kCodeHostingHost) || first->port ||
      !first->username.empty() || !first->password.empty() || first->fragment || first->query)
    return false;
  auto parts = split_path(first->path);
  // A path such as /o/r/releases/download/t/f splits into seven parts: the empty one before the
  // first slash, then o, r, releases, download, t and f, which puts the fixed words at indexes 3
  // and 4.
  if (parts.size() != 7 || !parts[0].empty()) return false;
  for (std::size_t i = 1; i < 7; ++i) {
    if (!plain_part(parts[i])) return false;
  }
  if (parts[3] != "releases" || parts[4] != "download") return false;
  auto to = core::parse_url(next);
  if (!to.ok() || to->scheme != "https" || to->host != std::string(kReleaseAssetHost) || to->port ||
      !to->username.empty() || !to->password.empty() || to->fragment)
    return false;
  return to->path.rfind(kReleaseAssetPathPrefix, 0) == 0;
}

// Only status 302 passes; 301, 303, 307 and 308 are refused even for an allowed target.
bool artifact_redirect_policy(long status, const std::vector<std::string>& requested, const std::string& next) {
  return status == 302 && allowed_artifact_host(requested, next);
}

Error test_release_probe_error(const Error& client_error) {
  return Error("test release availability check could not reach the server: " + client_error.joined());
}

// Downloads the whole artifact and checks its size and SHA-256, so success means that the expected
// bytes were served, not just that a server answered.
Status probe_test_release(const core::Artifact& boot_writers, const HttpsClientSeams& seams,
                          std::chrono::milliseconds time_limit) {
  if (boot_writers.size_bytes > kTestProbeSafetyLimit) {
    return Error("the signed test-release availability marker exceeds the " + std::to_string(kTestProbeSafetyLimit) +
                 " byte safety limit");
  }
  if (platform::unix_time_ms() == 0) return Error("system clock is earlier than the Unix epoch");
  VD_TRY(core::Url url, add_test_probe_query(boot_writers.url, unix_time_ns()));
  VD_TRY(HttpsClient client, HttpsClient::create(HttpsClientKind::TestProbe, seams));
  client.set_limits(TransferLimits{.connect = time_limit, .total = time_limit});
  Sha256 hasher;
  std::uint64_t received = 0;
  bool answered = false;
  std::optional<Error> verdict;
  // The identity encoding asks for the bytes uncompressed, so the count and the hash refer to the
  // file itself.
  auto response = client.send(
      HttpRequest{.url = url.href(),
                  .headers = {{"cache-control", "no-cache, no-store, max-age=0"},
                              {"pragma", "no-cache"},
                              {"accept-encoding", "identity"}}},
      [&](const HttpResponse& r) -> Status {
        answered = true;
        if (r.status < 200 || r.status > 299) {
          verdict = Error("test release availability check returned HTTP " + std::to_string(r.status));
          return *verdict;
        }
        if (r.content_length && *r.content_length != boot_writers.size_bytes) {
          verdict = Error("test release availability marker has the wrong size");
          return *verdict;
        }
        return {};
      },
      [&](const char* data, std::size_t size) -> Status {
        received += size;
        if (received > kTestProbeSafetyLimit || received > boot_writers.size_bytes) {
          verdict = Error("test release availability marker exceeded its signed size");
          return *verdict;
        }
        hasher.update(data, size);
        return {};
      });
  // A verdict set in a callback comes first, so the caller sees that reason whatever error send
  // returns for the stopped transfer.
  if (verdict) return *verdict;
  if (!response.ok()) {
    if (answered) return std::move(response).error();
    return test_release_probe_error(response.error());
  }
  // Too many bytes were already refused during the transfer; this catches a body that ended early.
  if (received != boot_writers.size_bytes) return Error("test release availability marker has the wrong size");
  if (hasher.finish_hex() != boot_writers.sha256)
    return Error("test release availability marker failed its signed SHA-256 check");
  return {};
}

}  // namespace vd::runtime
