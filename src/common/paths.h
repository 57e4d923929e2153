#pragma once
// Path rules. On the wire and in the catalogue paths keep the system's own form with
// backslashes ("S01-U07\A-K123\"); on disk they are native. Every name from outside is
// split on both '\' and '/' and joined part by part, never concatenated as text.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

// UTF-8 text <-> native path.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& p);
// std::fopen by path, whatever the system's native form of one (on Windows its UTF-16
// form, which fopen's narrow name would take for the ANSI code page). Sets errno.
std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode);
// Whether the path text begins with the directory text dir, as the file system compares
// names: on Windows '/' and '\\' are one separator and ASCII letters match in either case.
bool StartsWithDirText(std::string_view path, std::string_view dir);

// The parts of an outside name, split on '\' and '/', empty and "." parts dropped.
std::vector<std::string> SplitOutsideName(std::string_view name);
// Its first part by the same rule, without splitting the rest; empty when it has none.
std::string_view FirstOutsidePart(std::string_view name);

// The one rule for outside names, used by the upload commands, the scanner, the browsing
// service and the cleaner alike. True for names that must never reach the disk: absolute
// ("/x", "\x"), a drive letter ("C:..."), a share prefix ("\\server", "//server"), any
// ".." part, a NUL or another control character. Everything else is an ordinary name on
// this system, a ":" anywhere but after a leading drive letter included.
bool IsUnsafeOutsideName(std::string_view name);

// The name for an error text or a log line, whole: control characters (NUL among them,
// which would end the text early) appear as "\xNN", everything else as it is.
std::string PrintableName(std::string_view name);

// root joined with the parts of name. Empty when the name is unsafe; the parts of a safe
// name are plain names, so the result always lies under root (IsUnder holds). An empty
// name gives root itself.
std::optional<std::filesystem::path> ConfinedJoin(const std::filesystem::path& root, std::string_view name);

// Whether p lies under (or is) root, comparing normalised absolute paths lexically.
bool IsUnder(const std::filesystem::path& root, const std::filesystem::path& p);

// How a file is named in a text that a client sees (an error reply, an HTTP error body):
// its parts below root in the wire form, joined with '\', printable (PrintableName); its
// file name alone when it does not lie below root. Where the storage directory lies on
// the server is nobody's business outside it.
std::string RelativeWireName(const std::filesystem::path& root, const std::filesystem::path& p);
// The same for the file that a safe outside name denotes below any root (what
// RelativeWireName gives for ConfinedJoin(root, name)), from the name's text alone.
std::string OutsideWireName(std::string_view name);

// The system's wire form of relative parts: joined with '\', with a trailing '\'.
std::string WireDirFromParts(const std::vector<std::string>& parts);

// The storage directory as a native directory path with a trailing separator.
std::string WithTrailingSeparator(std::string_view dir);

}  // namespace picserver
