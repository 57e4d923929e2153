#pragma once
// Text helpers shared by every subsystem. Strings are UTF-8 throughout the C++ code.

#include <string>
#include <string_view>

namespace picserver {

// Removes ASCII blanks and control characters (<= ' ') at both ends, as Delphi's Trim does.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);

// Equality and ordering that ignore ASCII letter case only.
bool SameTextAscii(std::string_view a, std::string_view b);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
// As UpperAscii, in the string itself (no copy).
void MakeUpperAscii(std::string& s);

// UTF-8 <-> UTF-16LE bytes. Malformed UTF-8 sequences and lone surrogates become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Replaces every occurrence of from (exact, case-sensitive); from must not be empty.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Text from outside made safe to print on a terminal: C0 controls, DEL and the C1
// controls (U+0080 to U+009F) become \xNN or \u00NN, and so does every byte that is not
// part of well-formed UTF-8; everything else, other languages included, is kept.
std::string EscapeControls(std::string_view text);

// Upper-case hexadecimal digits of bytes.
std::string HexUpper(std::string_view bytes);

}  // namespace picserver
