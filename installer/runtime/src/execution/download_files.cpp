/*
 * Keeps a download's files to regular files that are not redirections. One function looks at a
 * path without following it and answers absent, a size or a refusal; the other runs that look
 * before it opens the partial file and then questions the open handle, so both the name and the
 * opened object have to pass.
 */
#include "execution/download_files.hpp"

#include <string>

namespace vd::runtime {

using platform::ObjectKind;

using platform::host_storage_failure;

Result<std::optional<std::uint64_t>> inspect_download_file(const std::filesystem::path& path) {
  const std::string text = platform::path_text(path);
  auto info = platform::inspect_without_following(path);
  if (!info.ok()) {
    // A missing file is an ordinary answer and not a failure, so it travels as an empty optional
    // inside a successful result. Callers must tell it apart from a present file of size 0.
    if (platform::is_not_found_kind(info.error())) return std::optional<std::uint64_t>();
    return host_storage_failure(std::move(info).error().context("cannot inspect " + text));
  }
  switch (info->kind) {
    case ObjectKind::Regular:
      return std::optional<std::uint64_t>(info->size);
    case ObjectKind::Redirection:
      return host_storage_failure(Error(text + " is a filesystem redirection"));
    case ObjectKind::Directory:
    case ObjectKind::Link:
    case ObjectKind::Other:
      break;
  }
  return host_storage_failure(Error(text + " is not a non-redirected regular file"));
}

Result<platform::FileHandle> open_download_partial(const std::filesystem::path& path, bool resume) {
  const std::string text = platform::path_text(path);
  // The size is dropped: absent or any length will do, and only a refusal or a failed look stops
  // the open.
  VD_CHECK(inspect_download_file(path));
  auto file = platform::open_for_writing_not_following(path, resume);
  if (!file.ok()) return std::move(file).error().context("cannot open partial download " + text);
  // Checked again on the handle: the path may have been swapped since the first look. The handle
  // closes with `file` on every refusal.
  VD_TRY(platform::ObjectInfo opened, platform::inspect_open_file(*file));
  if (opened.kind == ObjectKind::Redirection)
    return host_storage_failure(Error("partial download " + text + " is a reparse point"));
  if (opened.kind != ObjectKind::Regular)
    return host_storage_failure(Error("partial download " + text + " is not a regular file"));
  return std::move(file).value();
}

}  // namespace vd::runtime
