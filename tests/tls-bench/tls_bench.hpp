#pragma once

// A TLS bench on 127.0.0.1: a test certificate authority made at test time, an HTTPS server whose
// answers are scripted per path, and a CONNECT proxy. Real names (for example the code-hosting
// service's) reach it through the client's connect-to seam.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vd::testing {

struct TestCertificates {
  std::string ca_pem;           // the roots a client under test trusts
  std::string server_cert_pem;  // leaf for every name given
  std::string server_key_pem;
  // A certificate authority and a leaf signed by it for the names (DNS names and IP addresses).
  static TestCertificates generate(const std::vector<std::string>& names);
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length sent (true) or the body ended by closing the connection (false).
  bool declare_length = true;
  // Overrides the declared length (to lie about it).
  std::optional<std::uint64_t> declared_length;
  // Waits before the status line, or after this many body bytes, for `stall`.
  bool stall_before_headers = false;
  std::optional<std::size_t> stall_after_body_bytes;
  std::chrono::milliseconds stall{0};
  // Drops the connection after this many body bytes.
  std::optional<std::size_t> drop_after_body_bytes;
  // Answers "Range: bytes=N-" with 206 and the rest of the body, or with 416 when N is not below
  // the body's size; an If-Range that does not equal the response's strong ETag or its
  // Last-Modified value (a weak tag never does) gets the whole body with 200.
  bool honour_ranges = false;
  // Serves the body from this file, read piece by piece as it is sent (`body` is then ignored).
  std::string body_file;
};

struct RecordedRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCertificates& certificates);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Answers requests for `path` (query ignored) on `host` ("" for any host).
  void route(const std::string& path, ScriptedResponse response, const std::string& host = "");
  // The n-th request for `path` gets the n-th response; the last one answers every later request.
  void route_sequence(const std::string& path, std::vector<ScriptedResponse> responses,
                      const std::string& host = "");
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// CONNECT proxy that sends every tunnel to one port on 127.0.0.1. With certificates, the client
// reaches the proxy itself over TLS (an HTTPS proxy) and the proxy presents their leaf.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t target_port, const TestCertificates* tls = nullptr);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The authority of every CONNECT request seen ("host:port").
  std::vector<std::string> tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 that accepts and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vd::testing
