#pragma once

// The rules a resumed artifact download must pass before its bytes are trusted (the
// partial-content answer's range), and the contexts that name what failed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::core {

// "the download server returned an invalid Content-Range header", over the reader's failure.
Error invalid_content_range_error(std::string failure);

// The checks of a 206 answer, first failure wins. `partial_length` is the length the range request
// resumed from (0: none was sent), `signed_size` the artifact's size in the signed index,
// `content_range` the header as received and `content_length` the exact body length the response
// announced, if any. Only after they pass may the partial file be appended to.
Status check_resumed_response(std::uint64_t partial_length, std::uint64_t signed_size,
                              const std::optional<std::string>& content_range,
                              std::optional<std::uint64_t> content_length);

// "downloading the {label}" around a failed download; a success passes through.
template <class T>
Result<T> download_error_context(Result<T> result, std::string_view artifact_label) {
  return std::move(result).context("downloading the " + std::string(artifact_label));
}

// "reading {local_path}" around a failed hash of a local artifact file; a success passes through.
template <class T>
Result<T> local_artifact_read_context(Result<T> result, std::string_view local_path) {
  return std::move(result).context("reading " + std::string(local_path));
}

}  // namespace vd::core
