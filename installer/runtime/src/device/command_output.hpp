#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::runtime {

struct CommandOutput {
  std::string stdout_text;  // lossy UTF-8: invalid sequences became U+FFFD
  std::string stderr_text;
  std::uint32_t exit_status = 0;
};

inline constexpr std::size_t kInlineCommandLimit = 4096;
inline constexpr std::size_t kCommandOutputLimit = 1048576;
inline constexpr std::size_t kLoggedOutputLimit = 8192;

// The trimmed standard output of a command that exited 0, else "the tablet returned status ...".
Result<std::string> checked_stdout(const CommandOutput& output);

// The form in which command output enters the log: lines joined by "\n", serial hashes masked,
// cut at 8,192 bytes.
std::string sanitize_remote_output(std::string_view text);
std::string redact_serial_hash_line(std::string_view line);

// Every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);
// Leading and trailing Unicode white space removed; `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vd::runtime
