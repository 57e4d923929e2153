#include "common/paths.h"

#include <algorithm>

namespace picserver {

namespace fs = std::filesystem;

fs::path PathFromUtf8(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8FromPath(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

bool StartsWithDirText(std::string_view path, std::string_view dir) {
#ifdef _WIN32
  if (path.size() < dir.size()) return false;
  const auto fold = [](char c) {
    if (c == '/') return '\\';
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  };
  return std::equal(dir.begin(), dir.end(), path.begin(), [&](char a, char b) { return fold(a) == fold(b); });
#else
  return path.starts_with(dir);
#endif
}

std::FILE* OpenCFile(const fs::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wideMode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

namespace {

// Calls fn with each part of an outside name, split on both separators, leaving out
// empty and "." parts; stops early, returning false, when fn does.
template <class Fn>
bool ForEachOutsidePart(std::string_view name, Fn fn) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      const std::string_view part = name.substr(start, i - start);
      if (!part.empty() && part != "." && !fn(part)) return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitOutsideName(std::string_view name) {
  std::vector<std::string> parts;
  ForEachOutsidePart(name, [&](std::string_view part) {
    parts.emplace_back(part);
    return true;
  });
  return parts;
}

std::string_view FirstOutsidePart(std::string_view name) {
  std::string_view first;
  ForEachOutsidePart(name, [&](std::string_view part) {
    first = part;
    return false;
  });
  return first;
}

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool IsUnsafeOutsideName(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '\\' || name.front() == '/') return true;                   // absolute or share
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') return true;  // drive letter
  if (std::any_of(name.begin(), name.end(), IsControl)) return true;
  return !ForEachOutsidePart(name, [](std::string_view part) { return part != ".."; });
}

std::string PrintableName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (IsControl(c)) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool IsUnder(const fs::path& root, const fs::path& p) {
  auto r = fs::absolute(root).lexically_normal();
  auto q = fs::absolute(p).lexically_normal();
  auto rel = q.lexically_relative(r);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

std::optional<fs::path> ConfinedJoin(const fs::path& root, std::string_view name) {
  if (IsUnsafeOutsideName(name)) return std::nullopt;
  // What is left are plain parts: no "..", no "." and no separator, after a root that is
  // not replaced. So the result lies under root as it is built, and the parts can be
  // appended as they are, in UTF-8, whatever the system's native form of a path.
  constexpr char separator = static_cast<char>(fs::path::preferred_separator);
  std::string out = Utf8FromPath(root);
  ForEachOutsidePart(name, [&](std::string_view part) {
    if (!out.empty() && out.back() != separator && out.back() != '/') out += separator;
    out += part;
    return true;
  });
  return PathFromUtf8(out);
}

std::string OutsideWireName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  ForEachOutsidePart(name, [&](std::string_view part) {
    if (!out.empty()) out += '\\';
    out += part;
    return true;
  });
  return PrintableName(out);
}

std::string RelativeWireName(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return PrintableName(Utf8FromPath(p.filename()));
  std::string out;
  for (const auto& part : rel) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += Utf8FromPath(part);
  }
  return PrintableName(out);
}

std::string WireDirFromParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\\";
  return out;
}

std::string WithTrailingSeparator(std::string_view dir) {
  std::string out(dir);
  // The system's own separator, so that the text joins the native names it is compared
  // with ('\\' on Windows, where '/' also separates but would be seen as other text).
  constexpr char separator = static_cast<char>(fs::path::preferred_separator);
  if (out.empty() || (out.back() != '/' && out.back() != separator)) out += separator;
  return out;
}

}  // namespace picserver
