// bcrypt.h needs the types windows.h declares.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>

#include "platform/random.hpp"

namespace vd::platform {

Status secure_random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // The length parameter is a 32-bit ULONG, so larger buffers are filled in pieces.
    const ULONG piece =
        static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    // The null algorithm handle is allowed only together with this flag. Negative statuses are
    // failures, and the buffer may then be partly filled.
    const NTSTATUS status = BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error("the secure random generator failed");
    out += piece;
    size -= piece;
  }
  return {};
}

}  // namespace vd::platform
