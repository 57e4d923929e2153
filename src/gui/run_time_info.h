#pragma once
// Run time and byte-count texts of the monitor panel. No Qt: the texts are tested
// without a display.

#include <chrono>
#include <cstdint>
#include <string>

namespace picserver {

// Local wall-clock time at which the process loaded (set during static initialisation,
// before main). The run time counts from it.
extern const std::chrono::system_clock::time_point ProcessStartTime;

class TRunTimeINfoTools {
 public:
  // The time elapsed since ProcessStartTime, as FormatRunTime gives it.
  static std::string GetRunTimeINfo();
  // "1 d 5 m 3 s ": each non-zero part of days, hours, minutes and seconds followed by
  // its unit and a space; empty below one second (and for a negative span, which a
  // clock set back can give).
  static std::string FormatRunTime(std::int64_t elapsedMilliseconds);
  // "0 TB, 5 GB, 3 MB, 0 KB, 7 B" for a byte count that is not negative.
  static std::string TransByteSize(std::int64_t pvByte);

  TRunTimeINfoTools() = delete;
};

}  // namespace picserver
