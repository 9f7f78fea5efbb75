/*
 * Checks for and deletes single paths through error codes rather than exceptions. `anything_at`
 * misses a dangling link, while `remove_if_present` deletes it.
 */
#include "host/local_files.hpp"

#include <system_error>

namespace vd::runtime {

namespace fs = std::filesystem;

bool anything_at(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Status remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return ok_status();
  // False without an error means the entry vanished after the query, which counts as success.
  if (!fs::remove(path, ec) && ec) return Error::from_errno(ec.value());
  return ok_status();
}

}  // namespace vd::runtime
