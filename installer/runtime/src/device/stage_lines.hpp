#pragma once

// Turns the stage lines that long tablet scripts print on standard output into activity texts.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vd::runtime {

using StageObserver = std::function<void(std::string_view activity)>;

inline constexpr std::size_t kStageLineLimit = 128;

struct StageLineParser {
  std::string line;  // bytes of the current line so far, at most kStageLineLimit
  bool overflow = false;
};

// Feeds one chunk; calls the observer once per recognised stage line, in order. Never fails.
void parse_stage_line(StageLineParser& parser, std::string_view chunk,
                      const StageObserver& observer);

// The activity text of one stage line (without its line feed), or empty when it is none.
std::string_view stage_activity(std::string_view line);

}  // namespace vd::runtime
