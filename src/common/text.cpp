/*
 * Works on byte strings and UTF-16 text without shared state: trimming, ASCII case, conversion
 * between encodings, replacement, hexadecimal and escaping for display. UTF-8 is decoded in two
 * places that refuse the same malformed forms but treat them differently. Utf8ToUtf16 puts U+FFFD
 * in their place, while EscapeControls asks Utf8Sequence and keeps the bad bytes visible as
 * escapes.
 */
#include "common/text.h"

#include <cstdint>

namespace picserver {

// The result points into the caller's text and must not outlive it. The casts to unsigned matter:
// where char is signed, bytes from 0x80 up would be negative, compare below a blank and be trimmed
// off UTF-8 text.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

namespace {
// Plain arithmetic instead of tolower keeps the result independent of the locale and leaves the
// bytes of multi-byte UTF-8 sequences alone.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerChar(c);
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  MakeUpperAscii(out);
  return out;
}

void MakeUpperAscii(std::string& s) {
  for (auto& c : s) c = UpperChar(c);
}

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  // Enough for any input: a unit never comes from less than one byte, and four bytes give at most
  // two units.
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    std::uint32_t c = *p;
    int extra = 0;
    // The least code point that needs a sequence of this length; anything smaller is an overlong
    // form. C0 AF decodes to 0x2F, which is below 0x80, and is refused.
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, min = 0x10000;
    } else {
      // A continuation byte with no lead before it, or a byte from F8 to FF, cannot start a
      // sequence.
      out.push_back(u'\uFFFD');
      ++p;
      continue;
    }
    const unsigned char* q = p + 1;
    int i = 0;
    // Stops at the first byte that is not a continuation, so that byte is decoded afresh and not
    // lost with the bad prefix.
    for (; i < extra && q < end && (*q & 0xC0) == 0x80; ++i, ++q) c = (c << 6) | (*q & 0x3F);
    if (i < extra || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      // One replacement per maximal bad prefix, then resume at the first byte not taken.
      out.push_back(u'\uFFFD');
      p = (q == p + 1) ? p + 1 : q;
      continue;
    }
    p = q;
    if (c >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves 0xF600,
      // which gives D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t c = in[i];
    // The bound is tested before the next unit is read. A high surrogate without a low one after
    // it, or a low one on its own, falls through to the replacement below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    // An empty from would match at pos without ever moving it, so the loop ends at once and the
    // text comes back unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    // The search goes on in the source after the match, so a from contained in to is not replaced
    // again.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string HexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned so that the shift gives an index from 0 to 15 for bytes above 0x7F too.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4) and its code point, or
// 0 when there is none there.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, char32_t& oCode) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  // A sequence cut off by the end of the text is refused here, before its later bytes are read.
  if (length == 0 || i + length > text.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and 0x07 for
  // 4.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not well-formed.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  oCode = code;
  return length;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t length = Utf8Sequence(text, i, code);
    // On malformed input only one byte is escaped and decoding starts again at the next, so a
    // trailing E2 82 becomes \xE2\x82.
    if (length == 0 || code < 0x20 || code == 0x7F) {
      const auto b = static_cast<unsigned char>(text[i]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    if (code >= 0x80 && code <= 0x9F) {
      out.append("\\u00").push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xF]);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace picserver
