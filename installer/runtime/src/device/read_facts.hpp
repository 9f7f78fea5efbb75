#pragma once

// Reading the tablet's facts: the inventory script run on the session and its output parsed.

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"

namespace vd::runtime {

// On the session as it is, without reconnecting first.
Result<core::DeviceFacts> read_device_facts(TabletSession& session);

// Reconnects with the pinned host key first, then reads; a failed reconnect runs nothing.
Result<core::DeviceFacts> read_facts(TabletSession& session);

}  // namespace vd::runtime
