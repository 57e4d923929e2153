#pragma once
// Private to src/message: the number and date-time texts of the document model, and
// UTF-16LE value bytes to and from UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace picserver::msgpack_text {

// The general number format: the shortest text that shows aValue rounded to aPrecision
// significant digits, fixed notation when at most aPrecision digits stand before the point
// and the magnitude is at least 0.00001, scientific ("1.5E-7", "1E20") otherwise.
std::string FormatGeneral(double aValue, int aPrecision);
// A decimal number: optional blanks, sign, digits with an optional "." and an optional
// exponent; nothing else (no hexadecimal, no "inf" or "nan").
std::optional<double> ParseDecimal(std::string_view aText);
// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" or "hh:nn[:ss[.zzz]]" ("/" also separates
// dates, "T" also separates date and time).
std::optional<double> ParseDateTime(std::string_view aText);
// "yyyy-mm-dd" without a time of day, "hh:nn:ss.zzz" without a day, else both.
std::string FormatDateTime(double aValue);

// UTF-8 length of UTF-16LE bytes (a lone surrogate counts as U+FFFD).
std::size_t Utf8LengthOfUtf16Le(const std::uint8_t* pvUnits, std::size_t aUnitCount);
// Writes the UTF-8 form and returns the byte count (Utf8LengthOfUtf16Le).
std::size_t WriteUtf16LeAsUtf8(const std::uint8_t* pvUnits, std::size_t aUnitCount, std::uint8_t* pvOut);
std::string Utf16LeToUtf8(const std::uint8_t* pvUnits, std::size_t aUnitCount);

}  // namespace picserver::msgpack_text
