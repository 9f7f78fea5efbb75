#pragma once

// Whether a failed artifact request or body read is worth waiting for and trying again.

#include "base/error.hpp"

namespace vd::runtime {

// Yes for the client's connect failures, time-outs (its own, or a system error of the timed-out
// kind anywhere below) and failures to send the request, read the body or decode it. Building the
// request, redirects, statuses and a certificate that fails verification are final.
bool is_transient_download_error(const Error& error);

}  // namespace vd::runtime
