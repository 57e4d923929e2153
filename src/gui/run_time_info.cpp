/*
 * Splits a time span or a byte count into units by integer division and remainder, and writes the
 * parts as text. The run time is wall-clock time since ProcessStartTime, so it moves with changes
 * to the system clock.
 */
#include "gui/run_time_info.h"

#include <fmt/format.h>

namespace picserver {

const std::chrono::system_clock::time_point ProcessStartTime = std::chrono::system_clock::now();

std::string TRunTimeINfoTools::GetRunTimeINfo() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - ProcessStartTime);
  return FormatRunTime(elapsed.count());
}

std::string TRunTimeINfoTools::FormatRunTime(std::int64_t elapsedMilliseconds) {
  std::int64_t ms = elapsedMilliseconds;
  // For 86,703,000 ms this gives 1 day and leaves 303,000, then 0 hours, 5 minutes and 3 seconds:
  // "1 d 5 m 3 s ".
  const std::int64_t days = ms / 86400000;
  ms %= 86400000;
  const std::int64_t hours = ms / 3600000;
  ms %= 3600000;
  const std::int64_t minutes = ms / 60000;
  ms %= 60000;
  const std::int64_t seconds = ms / 1000;
  std::string text;
  // Division truncates toward zero, so a negative span has no part above zero and adds nothing.
  if (days > 0) text += fmt::format("{} d ", days);
  if (hours > 0) text += fmt::format("{} h ", hours);
  if (minutes > 0) text += fmt::format("{} m ", minutes);
  if (seconds > 0) text += fmt::format("{} s ", seconds);
  return text;
}

std::string TRunTimeINfoTools::TransByteSize(std::int64_t pvByte) {
  const std::int64_t n = pvByte;
  const std::int64_t tb = n / (std::int64_t{1} << 40);
  // The remainder drops whole terabytes, already counted in tb, which itself has no upper limit.
  const std::int64_t gb = (n / (std::int64_t{1} << 30)) % 1024;
  const std::int64_t mb = (n % (std::int64_t{1} << 30)) / (std::int64_t{1} << 20);
  const std::int64_t kb = (n % (std::int64_t{1} << 20)) / 1024;
  const std::int64_t b = n % 1024;
  return fmt::format("{} TB, {} GB, {} MB, {} KB, {} B", tb, gb, mb, kb, b);
}

}  // namespace picserver
