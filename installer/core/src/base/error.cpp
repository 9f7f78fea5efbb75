/*
 * Turns an errno value into an error and renders an error's chain of texts as one string,
 * outermost context first.
 */
#include "base/error.hpp"

#include <string>
#include <system_error>

namespace vd {

Error Error::from_errno(int error_number) {
  Error error(std::generic_category().message(error_number) + " (os error " +
              std::to_string(error_number) + ")");
  error.os_error_ = error_number;
  return error;
}

std::string Error::joined(std::string_view separator) const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    // No separator before the first text.
    if (i) out.append(separator);
    out.append(chain_[i]);
  }
  return out;
}

}  // namespace vd
