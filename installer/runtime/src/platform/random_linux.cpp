#include <sys/random.h>

#include <cerrno>

#include "platform/random.hpp"

namespace vd::platform {

// The kernel's generator keeps no state in the calling thread, so short-lived command threads
// leave nothing behind (a library generator would hold one per thread until it ends).
Status secure_random_bytes(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno).context("the secure random generator failed");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vd::platform
