#pragma once

#include <string_view>

#include "base/error.hpp"
#include "device/command_output.hpp"
#include "device/stage_lines.hpp"
#include "device/tablet_session.hpp"

namespace vd::runtime {

// Runs one command on a fresh exec channel and collects its output and exit status. The command
// travels inline up to 4,096 bytes, else as "sh -s" with the text on standard input. No limit on
// the wait of its own: callers that need one wrap the call.
Result<CommandOutput> run_remote_command(TabletSession& session, std::string_view command,
                                         const StageObserver& observer);

Result<std::unique_ptr<SshChannel>> open_command_channel(TabletSession& session);
Status channel_exec(SshChannel& channel, std::string_view command);

}  // namespace vd::runtime
