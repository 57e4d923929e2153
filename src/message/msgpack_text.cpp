#include "message/msgpack_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/ole_date.h"
#include "common/text.h"

namespace picserver::msgpack_text {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The days between 0001-01-01 and 9999-12-31 as OLE dates; outside, no calendar text.
constexpr double kMinCalendarDay = -693593.0;
constexpr double kMaxCalendarDay = 2958466.0;

// Joining single bytes needs no alignment of pvUnits and gives the same unit on hosts of either
// byte order.
std::uint32_t UnitAt(const std::uint8_t* pvUnits, std::size_t aIndex) {
  return pvUnits[2 * aIndex] | (std::uint32_t{pvUnits[2 * aIndex + 1]} << 8);
}

// Reads one code point at aIndex (advancing it); lone surrogates read as U+FFFD.
std::uint32_t NextCodePoint(const std::uint8_t* pvUnits, std::size_t aCount, std::size_t& aIndex) {
  std::uint32_t c = UnitAt(pvUnits, aIndex++);
  // A pair joins into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
  // high surrogate without a partner uses up one unit only, so the unit after it is still read on
  // its own.
  if (c >= 0xD800 && c <= 0xDBFF && aIndex < aCount) {
    const auto next = UnitAt(pvUnits, aIndex);
    if (next >= 0xDC00 && next <= 0xDFFF) {
      ++aIndex;
      return 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
    }
  }
  if (c >= 0xD800 && c <= 0xDFFF) return 0xFFFD;
  return c;
}

// Takes up to aMaxDigits digits and leaves further ones in aText for the caller to reject. On
// failure neither aText nor oValue changes. There is no overflow check, so aMaxDigits must stay
// small enough for an int; the callers here pass at most 4.
bool ParseNumber(std::string_view& aText, std::size_t aMinDigits, std::size_t aMaxDigits, int& oValue) {
  std::size_t n = 0;
  int value = 0;
  while (n < aText.size() && n < aMaxDigits && IsDigit(aText[n])) value = value * 10 + (aText[n++] - '0');
  if (n < aMinDigits) return false;
  aText.remove_prefix(n);
  oValue = value;
  return true;
}

bool Expect(std::string_view& aText, char aCharacter) {
  if (aText.empty() || aText.front() != aCharacter) return false;
  aText.remove_prefix(1);
  return true;
}

bool ParseTime(std::string_view& aText, TDateTimeParts& oParts) {
  if (!ParseNumber(aText, 1, 2, oParts.Hour) || !Expect(aText, ':') || !ParseNumber(aText, 1, 2, oParts.Minute))
    return false;
  if (Expect(aText, ':')) {
    if (!ParseNumber(aText, 1, 2, oParts.Second)) return false;
    if (Expect(aText, '.')) {
      const auto before = aText.size();
      if (!ParseNumber(aText, 1, 3, oParts.Millisecond)) return false;
      // The fraction is padded to three digits: ".5" reads as 5 with one digit and becomes 500,
      // ".05" becomes 50.
      for (auto digits = before - aText.size(); digits < 3; ++digits) oParts.Millisecond *= 10;
    }
  }
  return oParts.Hour < 24 && oParts.Minute < 60 && oParts.Second < 60;
}

bool ValidDate(const TDateTimeParts& aParts) {
  using namespace std::chrono;
  // ok() knows month lengths and leap years, so 2023-02-29 fails. The year needs its own test
  // because chrono also accepts years outside 1 to 9999.
  const year_month_day date{year{aParts.Year}, month{static_cast<unsigned>(aParts.Month)},
                            day{static_cast<unsigned>(aParts.Day)}};
  return aParts.Year >= 1 && aParts.Year <= 9999 && date.ok();
}

}  // namespace

std::string FormatGeneral(double aValue, int aPrecision) {
  if (std::isnan(aValue)) return "NAN";
  if (std::isinf(aValue)) return aValue < 0 ? "-INF" : "INF";
  if (aValue == 0) return "0";
  char buffer[64];
  // Letting printf round first yields the exponent of the rounded value: 9.99 at precision 2
  // prints as "1.0e+01" and so ends up as "10". The buffer has room for a precision of up to 56.
  std::snprintf(buffer, sizeof buffer, "%.*e", aPrecision - 1, aValue);
  std::string_view text(buffer);
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  // Keeping digits only also drops the decimal point, whichever character the locale uses for it.
  for (char c : text.substr(0, e))
    if (IsDigit(c)) digits.push_back(c);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = sign;
  if (exponent < aPrecision && exponent >= -5) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      // With precision 15, 1200 has digits "12" and exponent 3, so two zeros fill up the four
      // whole places; 1234.5 has digits "12345" and is split after the fourth.
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
      } else {
        out.append(digits, 0, whole).append(".").append(digits, whole);
      }
    } else {
      // 0.00001 has exponent -5, which puts four zeros between the point and the digit.
      out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out.append(".").append(digits, 1);
  out += "E" + std::to_string(exponent);
  return out;
}

std::optional<double> ParseDecimal(std::string_view aText) {
  aText = TrimView(aText);
  std::string_view number = aText;
  bool negative = false;
  if (!aText.empty() && (aText.front() == '+' || aText.front() == '-')) {
    negative = aText.front() == '-';
    aText.remove_prefix(1);
    number = aText;
  }
  // This scan fixes the grammar before from_chars runs, which by itself would take "inf" and
  // "nan". Digits on either side of the point are enough, so "5." and ".5" pass while "." does
  // not.
  std::size_t i = 0, digits = 0;
  while (i < aText.size() && IsDigit(aText[i])) ++i, ++digits;
  if (i < aText.size() && aText[i] == '.') {
    ++i;
    while (i < aText.size() && IsDigit(aText[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < aText.size() && (aText[i] == 'e' || aText[i] == 'E')) {
    ++i;
    if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < aText.size() && IsDigit(aText[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != aText.size()) return std::nullopt;
  double value = 0;
  // from_chars rejects a leading "+", hence the sign was cut off above and is applied to the
  // result. A value out of double range, such as "1e999", gives nullopt.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> ParseDateTime(std::string_view aText) {
  aText = TrimView(aText);
  TDateTimeParts parts;
  std::string_view rest = aText;
  int first = 0;
  if (!ParseNumber(rest, 1, 4, first)) return std::nullopt;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '/')) {
    // The second separator must equal the first, so "2024-01/05" is refused.
    const char separator = rest.front();
    rest.remove_prefix(1);
    parts.Year = first;
    if (!ParseNumber(rest, 1, 2, parts.Month) || !Expect(rest, separator) || !ParseNumber(rest, 1, 2, parts.Day) ||
        !ValidDate(parts))
      return std::nullopt;
    if (!rest.empty()) {
      if (rest.front() != ' ' && rest.front() != 'T') return std::nullopt;
      rest.remove_prefix(1);
      if (!ParseTime(rest, parts) || !rest.empty()) return std::nullopt;
    }
    return EncodeOleDate(parts);
  }
  // No date separator followed the first number, so it may be an hour: parsing restarts from the
  // beginning of the text.
  rest = aText;
  if (!ParseTime(rest, parts) || !rest.empty()) return std::nullopt;
  // A time alone is a fraction of a day: "06:00" is 21600000 ms of 86400000, or 0.25.
  return (((parts.Hour * 60.0 + parts.Minute) * 60 + parts.Second) * 1000 + parts.Millisecond) / 86400000.0;
}

std::string FormatDateTime(double aValue) {
  if (!std::isfinite(aValue) || aValue < kMinCalendarDay || aValue > kMaxCalendarDay) return FormatGeneral(aValue, 15);
  double whole = 0;
  const double fraction = std::modf(aValue, &whole);
  const auto parts = DecodeOleDate(aValue);
  const auto date = fmt::format("{:04}-{:02}-{:02}", parts.Year, parts.Month, parts.Day);
  const auto time = fmt::format("{:02}:{:02}:{:02}.{:03}", parts.Hour, parts.Minute, parts.Second, parts.Millisecond);
  if (fraction == 0) return date;
  if (whole == 0) return time;
  return date + " " + time;
}

std::size_t Utf8LengthOfUtf16Le(const std::uint8_t* pvUnits, std::size_t aUnitCount) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < aUnitCount;) {
    const auto c = NextCodePoint(pvUnits, aUnitCount, i);
    length += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return length;
}

// pvOut is not bounds-checked and must have room for Utf8LengthOfUtf16Le bytes. For example U+20AC
// takes the three-byte branch and becomes E2 82 AC.
std::size_t WriteUtf16LeAsUtf8(const std::uint8_t* pvUnits, std::size_t aUnitCount, std::uint8_t* pvOut) {
  auto* out = pvOut;
  for (std::size_t i = 0; i < aUnitCount;) {
    const auto c = NextCodePoint(pvUnits, aUnitCount, i);
    if (c < 0x80) {
      *out++ = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<std::size_t>(out - pvOut);
}

std::string Utf16LeToUtf8(const std::uint8_t* pvUnits, std::size_t aUnitCount) {
  std::string out(Utf8LengthOfUtf16Le(pvUnits, aUnitCount), '\0');
  WriteUtf16LeAsUtf8(pvUnits, aUnitCount, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

}  // namespace picserver::msgpack_text
