/*
 * Converts between OLE day numbers, calendar fields and system clock times, and reads and writes
 * the day number as text. Decoding and encoding go through a linear count of milliseconds, because
 * below zero the double does not run in time order: -1.25 is 06:00 and -1.75 is 18:00 of the same
 * day. Clock times are turned into local calendar fields on the way.
 */
#include "common/ole_date.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace picserver {
namespace {

using namespace std::chrono;

constexpr long long kMsPerDay = 86400000LL;
// Days from 1970-01-01 back to 1899-12-30.
constexpr long long kOleEpochOffsetDays = 25569;

// Milliseconds since the OLE epoch along a linear time line.
long long OleToLinearMs(double value) {
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  // A fraction just short of a full day can round to 86400000, which the sum below carries into
  // the next day, so decoding does not yield 24:00.
  long long dayMs = std::llround(frac * kMsPerDay);
  // The fraction is the time of day forwards, also behind a negative day number.
  return static_cast<long long>(whole) * kMsPerDay + dayMs;
}

double LinearMsToOle(long long ms) {
  // Integer division truncates toward zero, so negative counts are rounded down by hand: for
  // -64800000, (64800000 + 86399999) / 86400000 is 1, giving day -1 and a rest of 21600000, or
  // 06:00.
  long long days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  long long rest = ms - days * kMsPerDay;  // 0 <= rest < one day
  double frac = static_cast<double>(rest) / kMsPerDay;
  // Before the epoch the time of day stays a positive fraction behind a negative day
  // number: -1.25 is 29 December 1899 06:00.
  return days >= 0 ? days + frac : days - frac;
}

}  // namespace

TDateTimeParts DecodeOleDate(double value) {
  long long ms = OleToLinearMs(value);
  long long days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  long long rest = ms - days * kMsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days - kOleEpochOffsetDays}}};
  TDateTimeParts p;
  p.Year = int(ymd.year());
  p.Month = int(unsigned(ymd.month()));
  p.Day = int(unsigned(ymd.day()));
  p.Hour = int(rest / 3600000);
  p.Minute = int(rest / 60000 % 60);
  p.Second = int(rest / 1000 % 60);
  p.Millisecond = int(rest % 1000);
  return p;
}

double EncodeOleDate(const TDateTimeParts& p) {
  sys_days d{year{p.Year} / month{unsigned(p.Month)} / day{unsigned(p.Day)}};
  long long days = d.time_since_epoch().count() + kOleEpochOffsetDays;
  long long ms = ((p.Hour * 60LL + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
  return LinearMsToOle(days * kMsPerDay + ms);
}

double ToOleDate(system_clock::time_point t) {
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down before 1970 too, keeping the milliseconds within 0 to 999: -1 ms becomes second -1
  // plus 999 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const std::tm local = fmt::localtime(secs);
  TDateTimeParts p{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(ms - static_cast<long long>(secs) * 1000)};
  return EncodeOleDate(p);
}

system_clock::time_point FromOleDate(double value) {
  TDateTimeParts p = DecodeOleDate(value);
  std::tm local{};
  local.tm_year = p.Year - 1900;
  local.tm_mon = p.Month - 1;
  local.tm_mday = p.Day;
  local.tm_hour = p.Hour;
  local.tm_min = p.Minute;
  local.tm_sec = p.Second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  std::time_t secs = std::mktime(&local);
  return system_clock::from_time_t(secs) + milliseconds(p.Millisecond);
}

double NowOleDate() { return ToOleDate(system_clock::now()); }

std::string FormatOleDate(double value, char sep) {
  TDateTimeParts p = DecodeOleDate(value);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}", p.Year, p.Month, p.Day, sep, p.Hour, p.Minute,
                     p.Second, p.Millisecond);
}

TStampCheck ParseOleDateStamp(std::string_view text, double& oValue) {
  // The representable OLE dates: 1 January 100 to 31 December 9999.
  constexpr double kFirstOleDate = -657434.0;
  constexpr double kLastOleDate = 2958466.0;
  double stamp = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stamp);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return TStampCheck::NotANumber;
  // from_chars also reads "inf" and "nan", and nan would pass both comparisons. The upper bound is
  // the day after the last valid one, hence >=.
  if (!std::isfinite(stamp) || stamp < kFirstOleDate || stamp >= kLastOleDate) return TStampCheck::OutOfRange;
  oValue = stamp;
  return TStampCheck::Ok;
}

std::string OleDateStampText(double value) {
  // Ten decimals resolve a millisecond (1.16e-8 of a day) in every representable date.
  std::string text = fmt::format("{:.10f}", value);
  while (text.back() == '0') text.pop_back();
  // The point has stopped the loop above, so zeros of the whole part survive: 46010 ends as
  // "46010".
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace picserver
