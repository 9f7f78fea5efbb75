/*
 * Provides the network side of the tests: certificates made in memory with OpenSSL, an HTTPS
 * server that records requests and answers from scripted routes, a CONNECT proxy and a listener
 * that stays silent. The three servers each take a port from listen_loopback and hand the socket
 * to an Acceptor, which runs a thread per connection and closes the client descriptor when the
 * handler returns. Data shared by those threads and the test is guarded by the mutex in each Impl.
 * Destructors stop the acceptor first, because its workers use the SSL_CTX that is freed
 * afterwards.
 */
#include "tls_bench.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>
#include <stdexcept>

namespace vd::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("tls bench: " + what);
}

// Deleters for the unique_ptr aliases below, so that OpenSSL objects are released even when fail()
// throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

// Builds an extension from OpenSSL's config-style text. The context supplies both certificates
// because "hash" is computed from the subject's public key and "keyid" is copied from the issuer,
// so those must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension " + value);
  // Stores a copy at the end of the list (-1), so the local extension still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: it names itself as issuer and signs with its own
// key. Subject and public key come before the extensions that read them, and signing comes last
// because the signature covers everything set earlier.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority, const std::vector<std::string>& names, long serial) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past so that a small clock difference does not make the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so adding the entry edits the subject in place and there is
  // nothing to free.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A leaf's "keyid" extension is taken from this identifier, so the authority needs it before
    // it can issue one.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    std::string alt;
    for (const std::string& n : names) {
      if (!alt.empty()) alt += ",";
      bool ip = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
      alt += (ip ? "IP:" : "DNS:") + n;
    }
    add_extension(cert.get(), signer, NID_subject_alt_name, alt);
  }
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("cannot sign");
  return cert;
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before the
// BIO is freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so server_context can load it without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Returns a listening socket that the caller must close; here the Acceptor does it in stop().
int listen_loopback(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which lets the kernel choose a free one, so several servers and test runs
  // can exist side by side.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0)
    fail("cannot listen on 127.0.0.1");
  // Reads back the chosen port, known only once bind has succeeded.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Accepts until stopped, handing each connection to `serve` on its own thread.
class Acceptor {
 public:
  template <class Serve>
  void start(int listen_fd, Serve serve) {
    listen_fd_ = listen_fd;
    // The accept thread waits in poll without a timeout, and a byte in this pipe is what wakes it
    // for stop().
    if (pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    thread_ = std::thread([this, serve] {
      for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Checked before accepting, so a stop wins over a connection that is waiting at the same
        // moment.
        if (fds[1].revents) return;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Workers erase from open_ at the same time, so the insertion needs the lock. The
        // descriptor goes in before its worker exists, which guarantees the worker finds it there
        // when it finishes.
        std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(client);
        workers_.emplace_back([this, client, serve] {
          serve(client);
          // Erasing and closing happen under one lock, so stop() cannot shut down a descriptor
          // number that was already closed and reused for something else.
          std::lock_guard<std::mutex> l(mutex_);
          if (open_.erase(client)) close(client);
        });
      }
    });
  }
  // Does nothing if start() never ran or the thread was already joined. The accept thread is
  // joined before workers_ is walked, as it is the one that adds to that list.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    stop_cv_.notify_all();
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    {
      // Uses shutdown, not close: blocked reads return while each worker keeps the job of closing
      // its own descriptor. The lock is released before the joins, because a worker takes it at
      // its end and would otherwise deadlock with this thread.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  // Sleeps unless the bench is being torn down.
  void pause(std::chrono::milliseconds d) {
    // The predicate makes the call return at once when stopping_ is already set, and keeps a
    // spurious wakeup from cutting the pause short.
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
  }

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  // Client descriptors whose workers have not finished yet.
  std::set<int> open_;
  // Finished threads stay here too, until stop() joins them.
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A TLS server context presenting the certificates' leaf.
SSL_CTX* server_context(const TestCertificates& certificates) {
  // A client that gives up mid-answer must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // This BIO reads the string's memory without copying it, so the certificates must stay alive
  // until parsing is done.
  BIO* cert_bio = BIO_new_mem_buf(certificates.server_cert_pem.data(),
                                  static_cast<int>(certificates.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certificates.server_key_pem.data(),
                                 static_cast<int>(certificates.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    fail("cannot load the server certificate");
  // The context holds its own references to certificate and key, so the local ones are dropped
  // here. The caller owns the returned context.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

// The root's private key is discarded on return, so no further leaf can be issued under the same
// root.
TestCertificates TestCertificates::generate(const std::vector<std::string>& names) {
  Key ca_key = make_key();
  Cert ca = make_certificate(ca_key.get(), "Verdane Test Root", nullptr, nullptr, true, {}, 1);
  Key leaf_key = make_key();
  Cert leaf = make_certificate(leaf_key.get(), names.empty() ? "localhost" : names[0], ca.get(), ca_key.get(),
                               false, names, 2);
  return TestCertificates{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  Acceptor acceptor;
  // Guards routes and requests; mutable so that the const requests() can lock it.
  mutable std::mutex mutex;
  struct Route {
    std::vector<ScriptedResponse> responses;
    std::size_t served = 0;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;  // (host, path)
  std::vector<RecordedRequest> requests;

  // Handles one request per connection. The 20-second receive timeout keeps a client that goes
  // quiet from holding its thread forever, and SSL_free leaves the descriptor open for the
  // Acceptor to close.
  void serve(int fd) {
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) handle(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void handle(SSL* ssl) {
    std::string data;
    char buffer[16384];
    std::size_t header_end;
    // Searches the whole buffer after each read, since the blank line may be split between two
    // reads. A client that closes or times out before it is answered with nothing and not
    // recorded.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // Splits at the first and last space: "GET /a?b=1 HTTP/1.1" gives method "GET" and target
    // "/a?b=1".
    std::size_t s1 = request_line.find(' '), s2 = request_line.rfind(' ');
    request.method = request_line.substr(0, s1);
    request.target = request_line.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Names are lowered so lookups need one spelling. When a header is repeated, the last
        // value wins.
        request.headers[lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    // The last read may have gone past the blank line, so the body starts with those bytes and the
    // loop below fetches what Content-Length still lacks. A client that stops early is recorded
    // with a short body.
    request.body = data.substr(header_end + 4);
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      std::size_t want = std::stoul(it->second);
      while (request.body.size() < want) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // Drops the port, so "catalog.example.org:443" is looked up as "catalog.example.org". A
    // bracketed IPv6 host such as "[::1]:443" is kept whole, as its address contains colons too.
    std::string host = request.headers["host"];
    host = host.substr(0, host.rfind(':') == std::string::npos || host.find(']') != std::string::npos
                              ? host.size()
                              : host.rfind(':'));
    std::string path = request.target.substr(0, request.target.find('?'));
    ScriptedResponse response;
    {
      // Held just to record the request and copy the response. Sending happens after release, so a
      // stalled answer does not block other connections.
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
      // A route for this very host wins over one registered for any host. With neither, the answer
      // is 404, but the request has been recorded all the same.
      auto it = routes.find({host, path});
      if (it == routes.end()) it = routes.find({"", path});
      if (it == routes.end()) {
        response.status = 404;
        response.reason = "Not Found";
        response.body = "not found";
      } else {
        Route& r = it->second;
        // With two responses, requests one, two and three get indexes 0, 1 and 1. The list is
        // never empty, as route_sequence refuses that; otherwise size() - 1 would wrap.
        response = r.responses[std::min(r.served, r.responses.size() - 1)];
        ++r.served;
      }
    }
    respond(ssl, request, response);
  }

  // The body as bytes in memory or in a file, served from `start`.
  struct Body {
    const std::string* bytes = nullptr;
    int fd = -1;
    std::size_t start = 0;
    std::size_t size = 0;  // bytes from `start` on
    ~Body() {
      if (fd >= 0) close(fd);
    }
    // `at` counts from `start`, not from the beginning of the data. There is no bounds check, so
    // callers must keep at + n within `size`.
    bool read(std::size_t at, char* out, std::size_t n) const {
      if (fd < 0) {
        std::memcpy(out, bytes->data() + start + at, n);
        return true;
      }
      std::size_t done = 0;
      while (done < n) {
        // pread may return fewer bytes than asked, hence the loop. Zero means the file ended
        // earlier than its measured size, and the read fails.
        ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(start + at + done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
      }
      return true;
    }
  };

  // `name` must be given in lower case, since only the scripted header's name is lowered. The
  // first match is returned.
  static std::optional<std::string> header_of(const ScriptedResponse& response, const std::string& name) {
    for (const auto& [n, v] : response.headers) {
      if (lower(n) == name) return v;
    }
    return std::nullopt;
  }

  // Takes its own copy of the response because range handling and stalls change it. The range is
  // settled first, as it decides the status, the extra header and the length declared after it.
  void respond(SSL* ssl, const RecordedRequest& request, ScriptedResponse response) {
    Body body;
    std::size_t full = response.body.size();
    if (!response.body_file.empty()) {
      body.fd = open(response.body_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (body.fd < 0) fail("cannot open " + response.body_file);
      off_t end = lseek(body.fd, 0, SEEK_END);
      full = end < 0 ? 0 : static_cast<std::size_t>(end);
    } else {
      body.bytes = &response.body;
    }
    body.size = full;
    if (response.honour_ranges) {
      auto it = request.headers.find("range");
      bool whole = false;
      // If-Range asks for the part only when the client's copy is still current. Unless the tag
      // equals a strong ETag or the Last-Modified text, the Range header is ignored and the full
      // body goes out with the scripted status.
      if (auto if_range = request.headers.find("if-range"); if_range != request.headers.end()) {
        const std::string& tag = if_range->second;
        auto etag = header_of(response, "etag");
        auto modified = header_of(response, "last-modified");
        bool strong_match = etag && !etag->starts_with("W/") && !tag.starts_with("W/") && *etag == tag;
        whole = !(strong_match || (modified && *modified == tag));
      }
      if (!whole && it != request.headers.end() && it->second.rfind("bytes=", 0) == 0) {
        std::size_t offset = std::stoul(it->second.substr(6));
        if (offset < full) {
          response.headers.push_back({"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                           std::to_string(full - 1) + "/" +
                                                           std::to_string(full)});
          response.status = 206;
          response.reason = "Partial Content";
          body.start = offset;
          body.size = full - offset;
        } else {
          response.headers.push_back({"Content-Range", "bytes */" + std::to_string(full)});
          response.status = 416;
          response.reason = "Range Not Satisfiable";
          body.size = 0;
        }
      }
    }
    if (response.stall_before_headers) acceptor.pause(response.stall);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.declare_length) {
      // Without an override this is the size after range handling, so 600 in a partial answer of
      // bytes 400 to 999.
      head += "Content-Length: " + std::to_string(response.declared_length.value_or(body.size)) + "\r\n";
    }
    // When no length is declared, closing the connection is the client's sole sign that the body
    // has ended.
    head += "Connection: close\r\n\r\n";
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
    if (request.method == "HEAD") return;
    std::size_t sent = 0;
    char piece[16384];
    while (sent < body.size) {
      std::size_t chunk = std::min<std::size_t>(body.size - sent, sizeof piece);
      // Cuts the piece so that the pause falls on the exact byte. With a stall at 20000 in a
      // 40000-byte body, 16384 and then 3616 bytes go out; the next round gets a chunk of 0,
      // pauses and clears the stall so the loop can go on. A stall point at or past the end of the
      // body never triggers.
      if (response.stall_after_body_bytes && sent <= *response.stall_after_body_bytes &&
          sent + chunk > *response.stall_after_body_bytes) {
        chunk = *response.stall_after_body_bytes - sent;
        if (chunk == 0) {
          acceptor.pause(response.stall);
          response.stall_after_body_bytes.reset();
          continue;
        }
      }
      // Runs after the stall check, so it sees the shortened chunk. `sent` stays below the drop
      // point until this branch returns, which keeps the subtraction from wrapping; a drop at 0
      // ends the connection right after the headers.
      if (response.drop_after_body_bytes && sent + chunk >= *response.drop_after_body_bytes) {
        chunk = *response.drop_after_body_bytes - sent;
        if (chunk && body.read(sent, piece, chunk)) SSL_write(ssl, piece, static_cast<int>(chunk));
        // An abrupt end: no close_notify, just the TCP connection going away.
        shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        return;
      }
      if (!body.read(sent, piece, chunk)) return;
      if (SSL_write(ssl, piece, static_cast<int>(chunk)) <= 0) return;
      sent += chunk;
    }
  }
};

HttpsServer::HttpsServer(const TestCertificates& certificates) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = server_context(certificates);
  int fd = listen_loopback(&port_);
  // The lambda keeps a plain pointer to the heap-allocated Impl, which stays valid until the
  // destructor has joined the workers. The context is set before start because a client may
  // connect at once.
  Impl* impl = impl_.get();
  impl_->acceptor.start(fd, [impl](int client) { impl->serve(client); });
}

HttpsServer::~HttpsServer() {
  impl_->acceptor.stop();
  SSL_CTX_free(impl_->ctx);
}

void HttpsServer::route(const std::string& path, ScriptedResponse response, const std::string& host) {
  route_sequence(path, {std::move(response)}, host);
}

void HttpsServer::route_sequence(const std::string& path, std::vector<ScriptedResponse> responses,
                                 const std::string& host) {
  if (responses.empty()) fail("a route needs a response");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces an earlier route for the same host and path and restarts its count. Answers already
  // being sent keep their own copy.
  impl_->routes[{host, path}] = Impl::Route{std::move(responses), 0};
}

// Returns a copy taken under the lock. A request is recorded before its answer is sent, so a
// client that has its response will find the request here.
std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void HttpsServer::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Routes keep their served counts, so a sequence goes on from where it was.
  impl_->requests.clear();
}

struct ConnectProxy::Impl {
  std::uint16_t target = 0;
  SSL_CTX* ctx = nullptr;  // set: the client speaks TLS to the proxy itself
  Acceptor acceptor;
  mutable std::mutex mutex;
  // Filled before the upstream connection is tried, so a tunnel that then fails is listed too.
  std::vector<std::string> tunnels;

  void serve(int client) {
    SSL* ssl = nullptr;
    if (ctx) {
      timeval timeout{20, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) tunnel(client, ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      return;
    }
    tunnel(client, nullptr);
  }

  // The client's side of the tunnel, over TLS when there is a session.
  static ssize_t client_read(int fd, SSL* ssl, char* buffer, std::size_t size) {
    if (!ssl) return read(fd, buffer, size);
    int n = SSL_read(ssl, buffer, static_cast<int>(size));
    // Folds a closed session and an error into -1, as the callers treat zero and negative alike.
    return n <= 0 ? -1 : n;
  }
  static bool client_write(int fd, SSL* ssl, const char* data, std::size_t size) {
    // A partial write counts as failure, which makes the relay end the tunnel instead of losing
    // bytes unnoticed.
    if (!ssl) return write(fd, data, size) == static_cast<ssize_t>(size);
    return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
  }

  // Answers the CONNECT request and then relays bytes both ways until one side ends. Clients must
  // wait for the 200 before sending more, because bytes read past the blank line are not passed
  // on.
  void tunnel(int client, SSL* ssl) {
    std::string data;
    char buffer[16384];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = client_read(client, ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string line = data.substr(0, data.find("\r\n"));
    if (line.rfind("CONNECT ", 0) != 0) {
      const char refusal[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      // The minus one leaves out the string's terminating zero byte.
      client_write(client, ssl, refusal, sizeof refusal - 1);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The 8 is the length of "CONNECT ", so "CONNECT a.example.org:443 HTTP/1.1" is stored as
      // "a.example.org:443".
      tunnels.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The requested authority is recorded but not used for routing; tunnels all go to this one
    // loopback port.
    addr.sin_port = htons(target);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(upstream);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    client_write(client, ssl, ok, sizeof ok - 1);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (bool done = false; !done;) {
      // Bytes TLS has already decrypted are not visible to poll.
      bool pending = ssl && SSL_pending(ssl) > 0;
      // Skips the wait when decrypted bytes are at hand, since poll might otherwise sleep with
      // data ready. Thirty seconds without traffic on either side ends the tunnel.
      if (!pending && poll(fds, 2, 30000) <= 0) break;
      // Hang-up and error lead to a read as well, whose result of zero or less then ends the loop.
      if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = client_read(client, ssl, buffer, sizeof buffer);
        if (n <= 0 || write(upstream, buffer, static_cast<std::size_t>(n)) != n) done = true;
      }
      // Left out while data is pending, because poll was skipped and revents still holds the
      // result of an earlier round.
      if (!pending && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(upstream, buffer, sizeof buffer);
        if (n <= 0 || !client_write(client, ssl, buffer, static_cast<std::size_t>(n))) done = true;
      }
    }
    close(upstream);
  }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port, const TestCertificates* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  // Without certificates ctx stays null, and serve() then speaks plain TCP to the client.
  if (tls) impl_->ctx = server_context(*tls);
  int fd = listen_loopback(&port_);
  Impl* impl = impl_.get();
  impl_->acceptor.start(fd, [impl](int client) { impl->serve(client); });
}

ConnectProxy::~ConnectProxy() {
  impl_->acceptor.stop();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tunnels;
}

struct SilentServer::Impl {
  Acceptor acceptor;
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  int fd = listen_loopback(&port_);
  Impl* impl = impl_.get();
  // The handler ignores the socket and just holds the connection open, so a client sees it
  // accepted but gets no byte. After five minutes the handler returns and the Acceptor closes it.
  impl_->acceptor.start(fd, [impl](int) { impl->acceptor.pause(std::chrono::minutes(5)); });
}

SilentServer::~SilentServer() { impl_->acceptor.stop(); }

}  // namespace vd::testing
