#pragma once

// The checks between the stages of a plan run: the tablet read again must still be the one, and in
// the state, that the plan was built for; a root clone must run from the live slot to the other.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

// Compares the identity and safety-critical facts (the reusable-data pair only while stock is not
// yet prepared), then tests the fresh facts against the stage's requirements.
Status recheck_device_facts(const DeviceFacts& expected, const DeviceFacts& current,
                            std::uint64_t required_home_bytes, bool prepared_stock);

// `facts` are the run's current facts; the slots and `size_bytes` are the step's, the partitions
// and `byte_count` those of its rendered block-device transport.
Status check_root_clone_binding(const DeviceFacts& facts, Slot source_slot, Slot target_slot,
                                std::string_view source_partition,
                                std::string_view target_partition, std::uint64_t byte_count,
                                std::uint64_t size_bytes);

}  // namespace vd::core
