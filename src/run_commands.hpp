#pragma once

// The page command that carries out the prepared operation: `run_plan`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "progress_sink.hpp"

namespace vd::app {

void add_run_commands(CommandTable& table);

// 36 bytes, each a hyphen or a hexadecimal digit of either case.
bool valid_run_id(std::string_view run_id);

// The answer's warning when the final read of the facts failed.
std::optional<std::string> final_status_warning(bool inventory_failed, bool android_verified);

// The command's body once its arguments are decoded; `emitter` pushes progress to the page.
CommandResult run_plan_body(const std::shared_ptr<AppState>& state, const std::string& run_id,
                            const std::string& confirmation, bool write_risk_acknowledged,
                            EventEmitter emitter);

}  // namespace vd::app
