#pragma once
// OLE date-time: days since 30 December 1899 00:00 as a double, the fraction being the
// time of day. Calendar values are local wall-clock time with no zone, as the
// catalogue and file names carry them.

#include <chrono>
#include <string>

namespace picserver {

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  bool operator==(const TDateTimeParts&) const = default;
};

// Rounds to the nearest millisecond. Negative values follow the OLE rule: the integer
// part counts days backwards, the fraction is the time of day forwards.
TDateTimeParts DecodeOleDate(double value);
double EncodeOleDate(const TDateTimeParts& parts);

// Local wall-clock time.
double NowOleDate();
double ToOleDate(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromOleDate(double value);

// "yyyy-mm-dd hh:nn:ss.zzz"; separator between date and time as given.
std::string FormatOleDate(double value, char dateTimeSeparator = ' ');

}  // namespace picserver
