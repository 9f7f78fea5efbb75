#include "host/workspace.hpp"

#include "platform/files.hpp"
#include "platform/workspace.hpp"

namespace vd::runtime {

using platform::path_text;

namespace {

// The library reports POSIX codes on Linux and Win32 codes on Windows, worded by the system.
Error os_error(const std::error_code& ec) { return platform::error_from_code(ec); }

}  // namespace

std::string sanitize_run_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      out += c;
  }
  return out;
}

Status refuse_path_redirections(const std::filesystem::path& path) {
  // The drive or share prefix and the root are taken as given.
  auto [prefix, rest] = platform::split_path_root(path);
  for (const std::filesystem::path& part : rest) {
    // An empty element (a trailing separator) would make the inspection follow the last link.
    if (part.empty()) continue;
    prefix /= part;
    auto entry = platform::inspect_path_entry(prefix);
    if (!entry.ok()) return std::move(entry).error().context("cannot inspect workspace path");
    switch (*entry) {
      case platform::PathEntry::Missing:
      case platform::PathEntry::Plain:
        break;
      case platform::PathEntry::Link:
        return Error("installation workspace contains a symbolic link: " + path_text(prefix));
      case platform::PathEntry::Redirection:
        return Error("installation workspace contains a filesystem redirection: " +
                     path_text(prefix));
    }
  }
  return {};
}

Status ensure_protected_directory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_error(ec).context("cannot create " + path_text(path));
  VD_CHECK(refuse_path_redirections(path));
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) return os_error(ec);
  if (!std::filesystem::is_directory(status)) return Error(path_text(path) + " is not a directory");
  return platform::protect_directory(path);
}

Result<InstallationWorkspace> prepare_installation_workspace(
    const std::filesystem::path& picked, std::string_view label,
    const std::function<std::uint64_t()>& clock) {
  if (!platform::is_absolute_workspace_path(picked))
    return Error("installation workspace must be an absolute path");
  std::error_code ec;
  std::filesystem::create_directories(picked, ec);
  if (ec) {
    return os_error(ec).context("cannot create installation workspace " + path_text(picked));
  }
  VD_CHECK(refuse_path_redirections(picked));
  auto canonical = platform::canonical_path(picked);
  if (!canonical.ok()) {
    return std::move(canonical).error().context("cannot resolve installation workspace " +
                                                path_text(picked));
  }
  const std::filesystem::path root = platform::plain_drive_form(*canonical);

  VD_TRY(std::filesystem::path resolved, platform::canonical_path(root));
  VD_TRY(platform::WorkspaceVolume volume, platform::classify_workspace_volume(resolved));
  switch (volume) {
    case platform::WorkspaceVolume::FixedLocalDrive:
      break;
    case platform::WorkspaceVolume::OtherDrive:
      return Error("installation files require a fixed local drive");
    case platform::WorkspaceVolume::NoDrive:
      return Error("installation workspace has no local drive");
    case platform::WorkspaceVolume::NetworkOrDevice:
      return Error("network and device paths cannot hold installation files");
  }

  const std::filesystem::path verdane = root / "Verdane";
  const std::filesystem::path runs = verdane / "runs";
  const std::filesystem::path downloads = verdane / "downloads";
  for (const auto& folder : {verdane, runs, downloads})
    VD_CHECK(ensure_protected_directory(folder));

  std::string run_label = sanitize_run_label(label);
  if (run_label.empty()) run_label = std::to_string(clock());
  const std::string base = "install-" + run_label;
  for (int n = 0; n <= 9999; ++n) {
    const std::filesystem::path run_dir = runs / (n == 0 ? base : base + "-" + std::to_string(n));
    auto created = platform::create_single_directory(run_dir);
    if (!created.ok())
      return std::move(created).error().context("cannot create a unique run folder");
    if (!*created) continue;
    VD_CHECK(platform::protect_directory(run_dir));
    return InstallationWorkspace{downloads, run_dir, run_dir / "backup", run_dir / "logs"};
  }
  return Error("could not allocate a unique installation run folder");
}

}  // namespace vd::runtime
