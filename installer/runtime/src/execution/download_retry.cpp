/*
 * Sorts a failed transfer into worth repeating or final: a timed-out system error is looked for
 * first, then the HTTP client's own failure kind, and an error that carries neither is final.
 */
#include "execution/download_retry.hpp"

#include "catalog/https_client.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

bool is_transient_download_error(const Error& error) {
  if (platform::is_timed_out(error)) return true;
  std::optional<HttpFailure> failure = http_failure(error);
  if (!failure) return false;
  switch (*failure) {
    case HttpFailure::Connect:
    case HttpFailure::Timeout:
    case HttpFailure::SendRequest:
    case HttpFailure::ReadBody:
    case HttpFailure::Decode:
      return true;
    case HttpFailure::Tls:
    case HttpFailure::Request:
    case HttpFailure::Other:
      return false;
  }
  return false;
}

}  // namespace vd::runtime
