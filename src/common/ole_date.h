#pragma once
// OLE date-time: days since 30 December 1899 00:00 as a double, the fraction being the
// time of day. Calendar values are local wall-clock time with no zone, as the
// catalogue and file names carry them.

#include <chrono>
#include <string>
#include <string_view>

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

// A picture's stamp: the file name without its extension read as an OLE date, a decimal
// number with "." whatever the locale, from 1 January 100 up to 31 December 9999. The
// scanner files only names whose stamp reads Ok; a client checks the same rule.
enum class TStampCheck { Ok, NotANumber, OutOfRange };
TStampCheck ParseOleDateStamp(std::string_view text, double& oValue);
// The stamp text of an OLE date, to the millisecond and without trailing zeros
// ("46011.5", "46011.6074652778").
std::string OleDateStampText(double value);

}  // namespace picserver
