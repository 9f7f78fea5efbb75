#pragma once

// The page commands of the recovery road that read the transaction journal.

#include "commands.hpp"
#include "execution/journal_record.hpp"

namespace vd::app {

void add_recovery_commands(CommandTable& table);

// The page's record of an unfinished root write: camelCase keys in the page's order, and whether
// the program now holds a restore set.
json::Ordered pending_recovery_json(const core::UnfinishedInstall& found,
                                    bool restore_set_available);

}  // namespace vd::app
