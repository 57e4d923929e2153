/*
 * Holds an ini file in memory as a vector of sections, each with its key and value pairs, and
 * finds both by scanning in order. Load feeds the file's bytes to Parse; Save prints the document
 * through Text and replaces the file. Changes stay in memory until Save is called. The typed
 * readers rest on Find and the typed writers on WriteString, so one rule of matching serves them
 * all. Comments and blank lines are not kept, so a saved file loses them.
 */
#include "common/ini_file.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "platform/file_sync.h"

namespace picserver {

TIniFile::TIniFile(std::filesystem::path file) : FFileName(std::move(file)) { Load(); }

bool TIniFile::Load() {
  // Cleared before the file is opened, so that a failed reload does not leave the old settings in
  // place.
  FSections.clear();
  std::ifstream in(FFileName, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  Parse(text.str());
  return true;
}

void TIniFile::Parse(std::string_view text) {
  FSections.clear();
  // With the byte order mark left on, the first line would not begin with '[' and its section
  // would be missed. Text does not write the mark back.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Section* current = nullptr;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = TrimView(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      // A header without its bracket takes the rest of the line: "[Main" names Main, as "[Main]"
      // does.
      std::string name(TrimView(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      // A repeated header reopens the earlier section, so its keys are merged there. push_back may
      // move the sections, hence current is set anew after it.
      current = FindSection(name);
      if (!current) {
        FSections.push_back({name, {}});
        current = &FSections.back();
      }
      continue;
    }
    auto eq = line.find('=');
    // Lines without '=' and lines before the first header are dropped. Only the first '=' splits,
    // so "a=b=c" gives a the value "b=c".
    if (eq == std::string_view::npos || !current) continue;
    std::string key(TrimView(line.substr(0, eq)));
    std::string value(TrimView(line.substr(eq + 1)));
    bool replaced = false;
    // Of a repeated key the last value wins, in the place of the first.
    for (auto& [k, v] : current->Entries)
      if (SameTextAscii(k, key)) {
        v = value;
        replaced = true;
        break;
      }
    if (!replaced) current->Entries.emplace_back(std::move(key), std::move(value));
  }
}

std::string TIniFile::Text() const {
  std::string out;
  for (const auto& s : FSections) {
    out += "[" + s.Name + "]\r\n";
    for (const auto& [k, v] : s.Entries) out += k + "=" + v + "\r\n";
    out += "\r\n";
  }
  return out;
}

bool TIniFile::Save(bool ownerOnly) const { return !ReplaceFileDurably(FFileName, Text(), ownerOnly); }

TIniFile::Section* TIniFile::FindSection(std::string_view name) {
  for (auto& s : FSections)
    if (SameTextAscii(s.Name, name)) return &s;
  return nullptr;
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  return const_cast<TIniFile*>(this)->FindSection(name);
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
  if (const Section* s = FindSection(section))
    for (const auto& [k, v] : s->Entries)
      if (SameTextAscii(k, key)) return v;
  return std::nullopt;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
  auto v = Find(section, key);
  return v ? *v : std::string(defaultValue);
}

long long TIniFile::ReadInteger(std::string_view section, std::string_view key, long long defaultValue) const {
  auto v = Find(section, key);
  if (!v) return defaultValue;
  long long n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The number must fill the whole value: "12x" stops short of the end and an overflow sets ec,
  // and both give the default.
  return (ec == std::errc() && p == v->data() + v->size() && !v->empty()) ? n : defaultValue;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  auto v = Find(section, key);
  if (!v) return defaultValue;
  if (SameTextAscii(*v, "true")) return true;
  if (SameTextAscii(*v, "false")) return false;
  // Any other number than 0 is true. Text such as "yes" is no number, so the default passes
  // through ReadInteger as 1 or 0 and comes back unchanged.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Section* s = FindSection(section);
  if (!s) {
    FSections.push_back({std::string(section), {}});
    // Taken after push_back, which may move the sections.
    s = &FSections.back();
  }
  for (auto& [k, v] : s->Entries)
    if (SameTextAscii(k, key)) {
      v = value;
      return;
    }
  s->Entries.emplace_back(std::string(key), std::string(value));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, long long value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::EraseKey(std::string_view section, std::string_view key) {
  Section* s = FindSection(section);
  if (!s) return false;
  // The section stays even when its last key goes, and Sections still lists it.
  return std::erase_if(s->Entries, [&](const auto& e) { return SameTextAscii(e.first, key); }) > 0;
}

std::vector<std::string> TIniFile::Sections() const {
  std::vector<std::string> names;
  for (const auto& s : FSections) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TIniFile::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* s = FindSection(section))
    for (const auto& e : s->Entries) keys.push_back(e.first);
  return keys;
}

}  // namespace picserver
