#pragma once

// The program's HTTPS clients. Each operation builds its own and drops it with the operation; no
// connection, pool or cookie is shared. HTTPS only, HTTP/1.1 only, the server checked against the
// public roots compiled into the program, never a redirect followed by the client itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "host/diagnostics.hpp"
#include "host/progress.hpp"

namespace vd::runtime {

enum class HttpsClientKind { ControlDocument, TestProbe, UsageCounts, ArtifactDownload };

// What tests change: the trusted roots, where names connect to, and the environment read for proxies.
struct HttpsClientSeams {
  std::optional<std::string> root_certificates_pem;  // replaces the compiled roots
  std::vector<std::string> connect_to;                // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
  EnvironmentLookup environment = process_environment;
};

struct HttpResponse {
  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::optional<std::uint64_t> content_length;                // only when the server declared one
  std::string url;                                            // the address that gave this answer
  std::optional<std::string> header(const std::string& lower_case_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Called once the status and headers are known (before any body byte); an error stops the exchange.
using ResponseStart = std::function<Status(const HttpResponse&)>;
// Called for each piece of the body; an error stops the exchange.
using BodyPiece = std::function<Status(const char* data, std::size_t size)>;

struct TransferLimits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> total;
  // Fails when fewer than `low_speed_bytes` arrive in any `low_speed_window`.
  std::optional<std::chrono::seconds> low_speed_window;
  std::uint64_t low_speed_bytes = 1;
  // Fails with a time-out when the response head, or the next piece of the body, takes longer
  // than this once the request has been sent.
  std::optional<std::chrono::milliseconds> read;
};

// The proxy an environment names for an https address, or none: HTTPS_PROXY, else ALL_PROXY (upper
// case before lower case), unless NO_PROXY (or no_proxy) excludes the host.
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // handed to the client as it stands
};
ProxyChoice proxy_from_environment(const EnvironmentLookup& environment);

// Decides, for the artifact client only, whether to follow a redirect: `requested` holds the addresses
// asked for so far, `next` the one offered.
using RedirectPolicy = std::function<bool(long status, const std::vector<std::string>& requested,
                                          const std::string& next)>;

class HttpsClient {
 public:
  static Result<HttpsClient> create(HttpsClientKind kind, HttpsClientSeams seams = {});
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  void set_limits(TransferLimits limits);
  void set_redirect_policy(RedirectPolicy policy);
  // A pending exchange ends at once, with the cancel error, when the token is cancelled.
  void set_cancel_token(std::optional<OperationCancelToken> token);

  // Sends one request. 3xx and error statuses are answers, not failures; a refused or unfollowed
  // redirect is handed back as the response. A failure to complete the exchange is an error.
  Result<HttpResponse> send(const HttpRequest& request, const ResponseStart& on_start,
                            const BodyPiece& on_body);
  // Convenience for small bodies.
  Result<std::pair<HttpResponse, std::string>> send_collecting(const HttpRequest& request);

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How an exchange failed inside the client, for callers that decide whether to try again.
enum class HttpFailure {
  Connect,      // resolving or connecting to the server or proxy, or the TLS handshake
  Timeout,      // the client's own time limits
  SendRequest,  // writing the request, or the server closing before any answer
  ReadBody,     // reading the response, its headers or body
  Decode,       // decoding the body
  Tls,          // the server's certificate failed verification
  Request,      // building the request: the address, an option
  Other,
};
// The client's failure kind of an error (or of its root cause), when the client raised it.
std::optional<HttpFailure> http_failure(const Error& error);

// "302 Found": the code and its standard reason phrase (the server's own when there is none).
std::string http_status_text(const HttpResponse& response);

// "HTTP status client error (404 Not Found) for url (...)", as status failures read.
Error http_status_error(const HttpResponse& response);

// The public root certificates compiled into the program (PEM).
const std::string& compiled_root_certificates();

}  // namespace vd::runtime
