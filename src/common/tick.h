#pragma once
// The system's millisecond tick count: 32 bits, wrapping about every 49.7 days.

#include <cstdint>
#include <functional>

namespace picserver {

// Milliseconds of a steady clock, truncated to 32 bits.
std::uint32_t GetTickCount32();

// Elapsed ticks from earlier to later, right across one wrap.
constexpr std::uint32_t TickDiff(std::uint32_t later, std::uint32_t earlier) { return later - earlier; }

// A replaceable tick source, for components whose timing rules tests drive by hand.
using TTickSource = std::function<std::uint32_t()>;

}  // namespace picserver
