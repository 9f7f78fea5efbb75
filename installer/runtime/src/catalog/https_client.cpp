/*
 * Sends HTTPS requests through libcurl, one blocking exchange at a time, with certificate trust,
 * proxy, time limits and redirects decided here instead of by libcurl's defaults. A client is
 * created for one kind of use, which fixes its proxy rule and first limits; setters may then
 * change the limits, redirect policy and cancel token that the next send reads. For each address
 * asked, send fills an Exchange, perform drives it on the multi handle, and on_header and on_write
 * feed the answer to the caller's callbacks. A redirect that the policy accepts ends one exchange
 * and starts another inside the same send.
 */
#include "catalog/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/url.hpp"

namespace vd::runtime {
namespace {

// Runs once per process, however many threads create clients. OpenSSL must come first:
// curl_global_init would otherwise initialise it with its own options, and the request for no exit
// handler would come too late.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No clean-up at exit: a background sender may still be inside a TLS exchange then.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The cast to unsigned char matters, because std::tolower is undefined for negative values, which
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also strips the line ending that libcurl leaves on each header line. Text made up of blanks
// alone gives an empty string.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An empty variable counts as unset, so HTTPS_PROXY="" does not hide a filled ALL_PROXY later in
// the list. The order of names is the order of preference.
std::optional<std::string> first_set(const EnvironmentLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Returns nullptr for a code outside the table, and http_status_text then falls back on the
// server's own phrase.
const char* canonical_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// With flags 0 libcurl reports only what the address spells out: a missing port gives nullopt, not
// 443. The text belongs to libcurl, so it is copied before curl_free.
std::optional<std::string> curl_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// The address as our URL parser serialises it, which is what every rule of ours judged; refused
// when libcurl would read even that text with another scheme, host, port or credentials, so that
// the server reached is always the one the rules saw.
Result<std::string> client_address(const std::string& text) {
  auto parsed = core::parse_url(text);
  if (!parsed.ok()) return std::move(parsed).error().context("refusing the address " + text);
  const core::Url& url = *parsed;
  std::string href = url.href();
  CURLU* theirs = curl_url();
  // Ports are compared as optionals, so both readings must lack one or both must name the same
  // number, such as 8443 against "8443". User name and password are compared only for being
  // present, not for their text.
  bool same =
      curl_url_set(theirs, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK &&
      curl_part(theirs, CURLUPART_SCHEME) == url.scheme &&
      curl_part(theirs, CURLUPART_HOST) == url.host &&
      curl_part(theirs, CURLUPART_PORT) ==
          (url.port ? std::optional<std::string>(std::to_string(*url.port)) : std::nullopt) &&
      curl_part(theirs, CURLUPART_USER).has_value() == !url.username.empty() &&
      curl_part(theirs, CURLUPART_PASSWORD).has_value() == !url.password.empty();
  curl_url_cleanup(theirs);
  if (!same)
    return Error("refusing the address " + text +
                 ": the HTTPS client would read its host differently");
  return href;
}

// Setting a second URL on a handle that already holds one makes libcurl resolve it against the
// first: base path /a/b with reference "c" gives /a/c. Returns nullopt when either text cannot be
// parsed; the caller then does not follow the redirect.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
  CURLU* url = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  return out;
}

}  // namespace

// The comparison is exact, so the name must be passed in lower case, as on_header stores it. When
// a header is repeated, the first one wins.
std::optional<std::string> HttpResponse::header(const std::string& lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return value;
  }
  return std::nullopt;
}

// Only collects the two settings; matching a host against no_proxy is left to libcurl. Both
// strings stay empty when nothing is set.
ProxyChoice proxy_from_environment(const EnvironmentLookup& environment) {
  ProxyChoice choice;
  if (auto proxy = first_set(environment, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}))
    choice.proxy = *proxy;
  if (auto no_proxy = first_set(environment, {"NO_PROXY", "no_proxy"})) choice.no_proxy = *no_proxy;
  return choice;
}

// The table wins over the server's phrase, so 404 reads "404 Not Found" whatever the server wrote.
// A code in neither place gives the bare number.
std::string http_status_text(const HttpResponse& response) {
  const char* reason = canonical_reason(response.status);
  std::string status = std::to_string(response.status);
  if (reason) {
    status += std::string(" ") + reason;
  } else if (!response.reason.empty()) {
    status += " " + response.reason;
  }
  return status;
}

// Only the 500 boundary picks the wording: 503 reads as a server error, anything lower as a client
// error. The caller must already have decided that the status is a failure.
Error http_status_error(const HttpResponse& response) {
  const char* kind = response.status >= 500 ? "server error" : "client error";
  std::string status = http_status_text(response);
  return Error(std::string("HTTP status ") + kind + " (" + status + ") for url (" + response.url + ")");
}

// Owns the libcurl handles and everything they point to, for as long as the client lives. It is
// held by pointer, so moving an HttpsClient leaves these addresses unchanged.
struct HttpsClient::Impl {
  CURL* curl = nullptr;
  curl_slist* connect_to = nullptr;
  HttpsClientKind kind;
  std::string roots;
  CURLM* multi = nullptr;
  RedirectPolicy redirect_policy;
  TransferLimits limits;
  std::optional<OperationCancelToken> cancel;

  // The easy handle goes before the connect_to list, because libcurl keeps only a pointer to that
  // list. The null checks cover a create that failed halfway.
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
  }
};

// The special members are defined here, where Impl is complete, since the header only declares it
// and unique_ptr needs the full type to delete it. A moved-from client has no Impl and must not be
// used except to assign to or destroy it.
HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

// Options set here stay on the easy handle for every later send; send itself sets only what
// belongs to one request. An early return frees whichever handle was created, through Impl's
// destructor.
Result<HttpsClient> HttpsClient::create(HttpsClientKind kind, HttpsClientSeams seams) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->kind = kind;
  impl->curl = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->curl || !impl->multi) return Error("cannot create the HTTPS client");
  CURL* c = impl->curl;
  impl->roots = seams.root_certificates_pem ? *seams.root_certificates_pem : compiled_root_certificates();

  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects must come back to on_header, where the policy judges them; libcurl following them
  // itself would bypass that check.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; verifying the chain alone would
  // accept a valid certificate issued for another host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the compiled roots: clear the system bundle and folder libcurl would otherwise add.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_COPY makes libcurl take its own copy, so this local struct may go out of scope.
  curl_blob roots{impl->roots.data(), impl->roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  // An HTTPS proxy is checked against the same roots, never against the system's.
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  for (const std::string& entry : seams.connect_to) impl->connect_to = curl_slist_append(impl->connect_to, entry.c_str());
  if (impl->connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, impl->connect_to);

  if (kind == HttpsClientKind::UsageCounts) {
    // Always direct; libcurl must not pick a proxy from the environment either.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  } else {
    ProxyChoice proxy = proxy_from_environment(seams.environment);
    // Set even when empty: an empty proxy string tells libcurl to connect directly, whereas
    // leaving the option unset would let it read the process environment and ignore the seam's
    // lookup.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // The proxy's own answer to CONNECT is not the server's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const char* agent = kind == HttpsClientKind::TestProbe ? "verdane-installer-test-probe" : "verdane-installer";
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent);
  }

  // Starting limits per kind. ControlDocument has none until the caller sets them.
  // ArtifactDownload has no total limit, so a long download may run on as long as no gap between
  // pieces reaches 30 seconds.
  TransferLimits limits;
  switch (kind) {
    case HttpsClientKind::ControlDocument:
      break;
    case HttpsClientKind::ArtifactDownload:
      limits.connect = std::chrono::seconds(15);
      limits.read = std::chrono::seconds(30);
      break;
    case HttpsClientKind::TestProbe:
      limits.connect = std::chrono::seconds(30);
      limits.total = std::chrono::seconds(30);
      break;
    case HttpsClientKind::UsageCounts:
      limits.connect = std::chrono::seconds(2);
      limits.total = std::chrono::seconds(3);
      break;
  }
  HttpsClient client(std::move(impl));
  client.set_limits(limits);
  return client;
}

// Replaces the whole set: a field left empty switches that limit off and does not keep its earlier
// value. The read limit is not given to libcurl; perform enforces it from the stored copy. The
// total limit covers one exchange, so each followed redirect starts it afresh.
void HttpsClient::set_limits(TransferLimits limits) {
  impl_->limits = limits;
  CURL* c = impl_->curl;
  // libcurl has no "no limit" for connecting (0 means its own 300 s): take the longest it allows.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect ? static_cast<long>(limits.connect->count()) : LONG_MAX);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.total ? static_cast<long>(limits.total->count()) : 0L);
  if (limits.low_speed_window) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_window->count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes));
  } else {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 0L);
  }
}

// Consulted only for ArtifactDownload clients; for other kinds, or with no policy set, each
// redirect is handed back as the answer.
void HttpsClient::set_redirect_policy(RedirectPolicy policy) { impl_->redirect_policy = std::move(policy); }

void HttpsClient::set_cancel_token(std::optional<OperationCancelToken> token) { impl_->cancel = std::move(token); }

namespace {

// State of a single exchange, living on send's stack while libcurl holds a pointer to it. The
// pointer members borrow from send's arguments, its address list and the client, so they must not
// outlive that call.
struct Exchange {
  CURL* curl = nullptr;
  // When bytes of the answer last arrived; the read limit counts from here.
  std::chrono::steady_clock::time_point last_arrival;
  HttpResponse response;
  bool headers_done = false;
  bool started = false;
  bool follow = false;
  std::optional<std::string> follow_to;
  // An error from the caller's own callback. It is kept here because a libcurl callback can only
  // signal "abort", and send returns it in place of libcurl's code.
  std::optional<Error> stop;
  const ResponseStart* on_start = nullptr;
  const BodyPiece* on_body = nullptr;
  const RedirectPolicy* policy = nullptr;
  const std::vector<std::string>* requested = nullptr;

  // Announces the answer at most once, whichever of on_header, on_write or send gets here first.
  // The flag is set before the call, so a callback that fails is not called again.
  Status start() {
    if (started) return {};
    started = true;
    if (*on_start) return (*on_start)(response);
    return {};
  }
};

// libcurl passes one complete header line per call, line ending included. Returning anything other
// than the byte count aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->last_arrival = std::chrono::steady_clock::now();
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (also after an interim 100 Continue).
    ex->response.headers.clear();
    ex->response.content_length.reset();
    ex->headers_done = false;
    // For "HTTP/1.1 302 Found" the spaces are at 8 and 12, giving status 302 and reason "Found".
    // Without a second space the reason is empty; without a first one the status is 0.
    std::size_t s1 = line.find(' ');
    std::size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    ex->response.status = s1 == std::string::npos ? 0 : std::atol(line.c_str() + s1 + 1);
    ex->response.reason = s2 == std::string::npos ? "" : trim(line.substr(s2 + 1));
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx answer does not end the exchange; the final status line
    // is still to come and will clear these headers.
    if (ex->response.status >= 100 && ex->response.status < 200) return size * count;
    ex->headers_done = true;
    if (ex->policy && *ex->policy && ex->response.status >= 300 && ex->response.status < 400) {
      if (auto location = ex->response.header("location")) {
        // An absolute address is read by our parser alone; only a relative one needs the base.
        std::optional<std::string> next;
        if (core::parse_url(*location).ok()) {
          next = *location;
        } else {
          next = resolve_reference(ex->response.url, *location);
        }
        // The policy judges the same serialised address that the next round will request. An
        // address that client_address refuses is not followed, so the 3xx goes to the caller.
        if (next) {
          auto address = client_address(*next);
          next = address.ok() ? std::optional<std::string>(*address) : std::nullopt;
        }
        if (next && (*ex->policy)(ex->response.status, *ex->requested, *next)) {
          ex->follow = true;
          ex->follow_to = next;
        }
      }
    }
    // The server has answered: from here on a failure is one of reading that answer, and the
    // caller hears of the answer before any body byte arrives (or never does).
    if (!ex->follow) {
      Status s = ex->start();
      if (!s.ok()) {
        ex->stop = std::move(s).error();
        return 0;
      }
    }
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = lower(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      // The length counts only if the whole value is a number: "1024" is taken, "1024x" leaves
      // content_length unset. The header is stored in the list either way.
      char* end = nullptr;
      unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (end && *end == '\0' && !value.empty()) ex->response.content_length = n;
    }
    ex->response.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->last_arrival = std::chrono::steady_clock::now();
  std::size_t n = size * count;
  if (ex->follow) return n;  // the body of a redirect that is followed is not the answer
  Status s = ex->start();
  // An empty on_body discards the body but still lets the exchange run to its end.
  if (s.ok() && *ex->on_body) s = (*ex->on_body)(data, n);
  if (!s.ok()) {
    ex->stop = std::move(s).error();
    return 0;
  }
  return n;
}

// Sorts libcurl's codes into the groups callers use to decide on another try. A failed handshake
// counts as Connect, while a certificate that fails verification is Tls. Codes not listed become
// Other.
HttpFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return HttpFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpFailure::SendRequest;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return HttpFailure::ReadBody;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailure::Decode;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpFailure::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return HttpFailure::Request;
    default:
      return HttpFailure::Other;
  }
}

// Says why perform stopped, not whether the exchange succeeded: Done also covers failures, which
// are then in the CURLcode.
enum class Ended { Done, ReadLimit, Cancelled };

// Runs one exchange on the multi handle, so that a cancellation can wake the wait at once and the
// read limit is measured by our own clock (libcurl only knows average speeds).
Ended perform(CURLM* multi, CURL* curl, Exchange& ex, const std::optional<std::chrono::milliseconds>& read_limit,
              const std::optional<OperationCancelToken>& cancel, CURLcode* code) {
  using Clock = std::chrono::steady_clock;
  std::optional<OperationCancelToken::Subscription> subscription;
  // Subscribing before the first check leaves no gap: a cancellation between the check and the
  // poll makes that next poll return at once. curl_multi_wakeup is the one multi function that may
  // be called from another thread.
  if (cancel) subscription.emplace(cancel->subscribe([multi] { curl_multi_wakeup(multi); }));
  curl_multi_add_handle(multi, curl);
  ex.last_arrival = Clock::now();
  bool request_sent = false;
  Ended ended = Ended::Done;
  *code = CURLE_OK;
  for (;;) {
    if (cancel && cancel->is_cancelled()) {
      ended = Ended::Cancelled;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // A failure of the multi handle itself carries no CURLcode, so it is reported as out of
    // memory, which failure_of sorts under Other.
    if (mc != CURLM_OK) {
      *code = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    bool finished = false;
    // The result has to be read from the message queue, because curl_multi_perform reports only
    // how many transfers are still running.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        *code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    auto now = Clock::now();
    if (!request_sent) {
      // The read limit starts once the connection is made and the request is on its way.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        request_sent = true;
        ex.last_arrival = now;
      }
    }
    int wait_ms = 1000;
    if (read_limit && request_sent) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - ex.last_arrival);
      if (idle >= *read_limit) {
        ended = Ended::ReadLimit;
        break;
      }
      // Sleeps no longer than the time left: with a 30000 ms limit and 29500 ms idle, the wait is
      // 501 ms instead of 1000. The extra millisecond makes up for idle being rounded down, so the
      // loop does not wake just short of the limit.
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (*read_limit - idle).count() + 1));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  // Needed after every kind of ending: it breaks off an unfinished transfer and frees the easy
  // handle to be added again for the next exchange.
  curl_multi_remove_handle(multi, curl);
  return ended;
}

}  // namespace

// The source is checked first because the code is a plain integer, and the same number from
// another source would mean something else.
std::optional<HttpFailure> http_failure(const Error& error) {
  std::optional<Error::Class> c = error.classification();
  if (!c || c->source != Error::Source::HttpClient) return std::nullopt;
  return static_cast<HttpFailure>(c->code);
}

// Blocks until the exchange ends. One client must not run two sends at once, since they would
// share the easy handle, the multi handle and the limits.
Result<HttpResponse> HttpsClient::send(const HttpRequest& request, const ResponseStart& on_start,
                                       const BodyPiece& on_body) {
  CURL* c = impl_->curl;
  std::vector<std::string> requested;
  VD_TRY(std::string url, client_address(request.url));
  for (;;) {
    // Added before the exchange, so at the first redirect the policy sees a list holding just the
    // original address.
    requested.push_back(url);
    Exchange ex;
    ex.curl = c;
    ex.on_start = &on_start;
    ex.on_body = &on_body;
    ex.policy = impl_->kind == HttpsClientKind::ArtifactDownload ? &impl_->redirect_policy : nullptr;
    ex.requested = &requested;
    ex.response.url = url;

    curl_slist* headers = nullptr;
    // libcurl keeps the list without copying it, so it is freed only after perform returns and the
    // option has been cleared. It is rebuilt for each redirect round.
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip for posted bodies.
    if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // The body is not copied either; request.body must stay unchanged until the exchange is
      // over.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    CURLcode code = CURLE_OK;
    Ended ended = perform(impl_->multi, c, ex, impl_->limits.read, impl_->cancel, &code);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    // error_text ends with this loop round, so the handle must not keep pointing to it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    // The order of these checks matters. A callback that stopped the transfer also leaves a
    // libcurl write error in code, so ex.stop is looked at first to return the caller's own error.
    if (ended == Ended::Cancelled) return OperationCancelToken::cancelled_error();
    if (ex.stop) return std::move(*ex.stop);
    if (ended == Ended::ReadLimit) {
      return Error("Timeout was reached: no data received for " + std::to_string(impl_->limits.read->count()) +
                   " ms")
          .classified(Error::Source::HttpClient, static_cast<int>(HttpFailure::Timeout));
    }
    if (code != CURLE_OK) {
      std::string text = curl_easy_strerror(code);
      if (error_text[0]) text += ": " + std::string(error_text);
      return Error(text).classified(Error::Source::HttpClient, static_cast<int>(failure_of(code)));
    }
    if (ex.follow && ex.follow_to) {
      url = *ex.follow_to;
      continue;
    }
    // Does nothing when the answer was already announced; otherwise it makes sure that on_start
    // has run before send reports success.
    VD_CHECK(ex.start());
    return ex.response;
  }
}

// Sets no size bound, so memory grows with the answer; a caller that needs a cap must use send
// with an on_body that returns an error. If the exchange fails, the part already received is
// dropped.
Result<std::pair<HttpResponse, std::string>> HttpsClient::send_collecting(const HttpRequest& request) {
  std::string body;
  auto response = send(request, nullptr, [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return Status{};
  });
  if (!response.ok()) return std::move(response).error();
  return std::make_pair(std::move(response).value(), std::move(body));
}

}  // namespace vd::runtime
