/*
 * Runs one shell command on the tablet over its own SSH channel and returns its output and exit
 * status. The command's length decides how it is delivered, and the run is logged before and after
 * when the session has a logger, with the command identified by its SHA-256. A nonzero exit status
 * still counts as a result, so callers must check it; an error means that the channel failed, the
 * output was too large or no status arrived.
 */
#include "device/remote_command.hpp"

#include <chrono>

#include "host/digest.hpp"

namespace vd::runtime {

Result<std::unique_ptr<SshChannel>> open_command_channel(TabletSession& session) {
  if (!session.connection) return Error("the tablet session has no SSH connection");
  return session.connection->open_channel();
}

// libssh always asks for the tablet's answer to an exec request.
Status channel_exec(SshChannel& channel, std::string_view command) { return channel.exec(command); }

namespace {

Result<CommandOutput> collect(TabletSession& session, std::string_view command, bool inline_text,
                              const StageObserver& observer) {
  VD_TRY(auto channel, open_command_channel(session));
  if (inline_text) {
    VD_CHECK(channel_exec(*channel, command));
  } else {
    VD_CHECK(channel_exec(*channel, "sh -s"));
    VD_CHECK(channel->write(command));
    // back() needs a non-empty command, which holds here because an empty one is within the inline
    // limit.
    if (command.back() != '\n') VD_CHECK(channel->write("\n"));
    // The remote shell reads its script until end of input, so without this it would keep waiting.
    VD_CHECK(channel->send_eof());
  }
  std::string out, err;
  std::optional<std::uint32_t> status;
  StageLineParser parser;
  while (true) {
    VD_TRY(auto message, channel->next_message());
    using Kind = ChannelMessage::Kind;
    if (message.kind == Kind::kStdout || message.kind == Kind::kStderr) {
      // Compared as a difference so that the sum cannot overflow.
      std::size_t held = out.size() + err.size();
      // Both streams share one limit, and held never passes it because each chunk is checked
      // before it is appended. With a limit of 100 and 90 held, 10 more bytes fit and 11 are
      // refused.
      if (message.data.size() > kCommandOutputLimit - held) {
        channel->request_close();
        return Error("remote command exceeded the " + std::to_string(kCommandOutputLimit) +
                     " byte output limit");
      }
      if (message.kind == Kind::kStdout) {
        // The parser outlives the single message, so its state carries over between chunks, and
        // the observer is served while the command still runs.
        parse_stage_line(parser, message.data, observer);
        out += message.data;
      } else {
        err += message.data;
      }
    } else if (message.kind == Kind::kExitStatus) {
      // Reading goes on until the channel closes, since output may still follow the status.
      status = message.exit_status;
    } else if (message.kind == Kind::kClosed) {
      break;
    }
  }
  if (!status) return Error("remote command ended without an exit status");
  // Decoding waits for the joined bytes, so a character split between two messages is not damaged.
  return CommandOutput{lossy_utf8(out), lossy_utf8(err), *status};
}

}  // namespace

Result<CommandOutput> run_remote_command(TabletSession& session, std::string_view command,
                                         const StageObserver& observer) {
  // The steady clock ignores changes of the system time; the duration includes opening the
  // channel.
  auto start = std::chrono::steady_clock::now();
  std::string command_sha256 = sha256_hex(command);
  bool inline_text = command.size() <= kInlineCommandLimit;
  const char* delivery = inline_text ? "inline" : "stdin_script";
  const std::optional<DiagnosticLogger>& logger = session.diagnostics;
  if (logger) {
    logger->log_event("remote_command_started",
                      Fields{{"command_sha256", command_sha256}, {"delivery", delivery}});
  }
  auto result = collect(session, command, inline_text, observer);
  auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  if (logger) {
    if (result.ok()) {
      logger->log_event("remote_command_finished",
                        Fields{{"command_sha256", command_sha256},
                               {"delivery", delivery},
                               {"duration_ms", duration_ms},
                               {"status", result->exit_status},
                               {"stderr", sanitize_remote_output(result->stderr_text)},
                               {"stdout", sanitize_remote_output(result->stdout_text)}});
    } else {
      logger->log_event("remote_command_failed", Fields{{"command_sha256", command_sha256},
                                                        {"duration_ms", duration_ms},
                                                        {"error", result.error().joined()}});
    }
  }
  return result;
}

}  // namespace vd::runtime
