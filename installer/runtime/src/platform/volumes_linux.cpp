/*
 * Names the mounted file system holding a folder by the major and minor device numbers that stat
 * reports, after refusing paths that are not absolute.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/files.hpp"
#include "platform/volumes.hpp"

namespace vd::platform {

Result<std::string> volume_key(const std::filesystem::path& canonical) {
  const std::string& text = canonical.native();
  if (text.empty() || text.front() != '/') {
    return Error(path_text(canonical) + " has no Linux volume prefix");
  }
  struct stat info {};
  // stat follows links, so a link gives its target's volume.
  if (::stat(text.c_str(), &info) != 0) return Error::from_errno(errno);
  return "linux-volume:" + std::to_string(major(info.st_dev)) + ":" +
         std::to_string(minor(info.st_dev));
}

}  // namespace vd::platform
