#pragma once

// The sentences the user sees for failed operations and connections, chosen from the error chain by
// ordered phrase tables: the first row with a matching phrase wins.

#include <string>

#include "base/error.hpp"

namespace vd::runtime {

// The chain's texts, outermost first, joined with single spaces, ASCII letters lower-cased.
std::string lowercase_error_chain(const Error& error);

std::string explain_operation_error(const Error& error);
std::string explain_connect_error(const Error& error);
std::string facts_unreadable_message();

}  // namespace vd::runtime
