/*
 * Feeds a payload archive from an open host file through the archive reader, which gets its bytes
 * and its member digests from two small adapters. A second layer runs such a check on another
 * thread and turns whatever it throws into an error result. The caller still waits for the answer,
 * so the hand-off changes the thread and not the order of work.
 */
#include "execution/payload_check.hpp"

#include <fcntl.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/digest.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

namespace {

class FileArchiveSource final : public core::ArchiveByteSource {
 public:
  FileArchiveSource(platform::FileHandle file, std::string path_text)
      : file_(std::move(file)), path_text_(std::move(path_text)) {}

  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    auto n = file_.read_some(buffer, size);
    if (!n.ok()) return std::move(n).error().context("cannot read " + path_text_);
    return *n;
  }

 private:
  platform::FileHandle file_;
  std::string path_text_;
};

class Sha256MemberDigest final : public core::MemberDigest {
 public:
  // Replaces the hasher of the member before, so one object can serve a whole archive. It must run
  // before update and finish_hex, which use the hasher without testing that it exists.
  void begin() override { hasher_.emplace(); }
  void update(const char* data, std::size_t size) override { hasher_->update(data, size); }
  std::string finish_hex() override { return hasher_->finish_hex(); }

 private:
  std::optional<Sha256> hasher_;
};

}  // namespace

Result<core::PayloadManifests> verify_host_payload_archive(const std::filesystem::path& archive) {
  const std::string text = platform::path_text(archive);
  auto file = platform::open_for_reading(archive);
  if (!file.ok()) return std::move(file).error().context("cannot open " + text);
#ifndef _WIN32
  // One sequential pass: let the kernel read ahead generously.
  ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // The source takes over the handle and lives in this frame, so the file stays open for the whole
  // read.
  FileArchiveSource source(std::move(file).value(), text);
  Sha256MemberDigest digest;
  return core::read_payload_archive(source, digest);
}

Result<core::PayloadManifests> run_blocking_check(
    std::function<Result<core::PayloadManifests>()> check) {
  try {
    // The async policy forces a new thread, where the default could run the check lazily on this
    // one. Waiting with get inside the try brings the check's exception here, along with a failure
    // to start the thread.
    auto task = std::async(std::launch::async, std::move(check));
    return task.get();
  } catch (const std::exception& failure) {
    return Error(std::string("the host payload check stopped unexpectedly: ") + failure.what());
  } catch (...) {
    return Error("the host payload check stopped unexpectedly");
  }
}

Result<core::PayloadManifests> run_blocking_payload_check(const std::filesystem::path& archive) {
  return run_blocking_check([archive] { return verify_host_payload_archive(archive); });
}

Result<core::PayloadManifests> unsafe_host_payload_error(Result<core::PayloadManifests> result) {
  return std::move(result).context(
      "the host payload has unsafe deployment metadata; no tablet writes have started");
}

}  // namespace vd::runtime
