/*
 * Reads an ini file against a table of the keys it may hold. The constructor loads the file and
 * checks it once, which leaves two results: the warning lines, and pointers to the table entries
 * whose values broke their rule. The look-ups consult that second list, so a value that was warned
 * about reads as missing. The table must outlive the object, which keeps only pointers into it.
 * CheckHomeSettings does this for each settings file and gathers the findings.
 */
#include "common/settings_file.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "common/text.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

// Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the first
// i letters of a into the first j of b. Two swapped neighbours count as two edits, so "Listne" is
// 2 from "Listen".
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      const std::size_t above = row[j];
      const bool same = LowerAscii(a.substr(i - 1, 1)) == LowerAscii(b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<long long> WholeNumber(std::string_view text) {
  text = TrimView(text);
  // from_chars takes a minus sign but no plus, so "+12" has to lose its plus first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "10MB" parses as 10 but stops at the M. A number too
  // large for long long fails through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> Boolean(std::string_view text) {
  text = TrimView(text);
  if (text == "1" || SameTextAscii(text, "true")) return true;
  if (text == "0" || SameTextAscii(text, "false")) return false;
  return std::nullopt;
}

}  // namespace

bool IsNodeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
           ch == '_';
  });
}

// The outputs are written only on success, so a caller's values survive a refused text.
bool ParseClockTime(std::string_view text, int& oHour, int& oMinute, int& oSecond) {
  int parts[3] = {0, 0, 0};
  std::string_view rest = TrimView(text);
  int count = 0;
  while (count < 3) {
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[count]);
    if (ec != std::errc()) return false;
    ++count;
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    if (rest.empty()) break;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
  }
  // "12" ends with a count of 1, and "1:2:3:4" still has "4" left after three numbers; both are
  // refused.
  if (!rest.empty() || count < 2) return false;
  // from_chars accepts a minus sign, so the lower bounds are needed too.
  if (parts[0] < 0 || parts[0] > 23 || parts[1] < 0 || parts[1] > 59 || parts[2] < 0 || parts[2] > 59) return false;
  oHour = parts[0];
  oMinute = parts[1];
  oSecond = parts[2];
  return true;
}

std::optional<std::string> NearestName(std::string_view name, std::span<const std::string_view> known) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (std::string_view candidate : known) {
    const std::size_t distance = EditDistance(name, candidate);
    // Strictly less, so of two equally near names the one earlier in the table wins.
    if (!best || distance < bestDistance) {
      best = std::string(candidate);
      bestDistance = distance;
    }
  }
  // Two slips, or one in three letters of the longer name: more is another word, not a typing
  // error, and naming it would mislead.
  const std::size_t allowed = std::max<std::size_t>(2, std::max(name.size(), best ? best->size() : 0) / 3);
  // A distance of 0 means the name is already known, letter case aside. "MaxSize" is 4 edits from
  // "MaxFileSize", over the limit of 11 / 3 = 3, so nothing is suggested.
  if (!best || bestDistance == 0 || bestDistance > allowed) return std::nullopt;
  return best;
}

std::optional<std::string> SettingRuleBroken(const TSettingKey& key, std::string_view value) {
  switch (key.Kind) {
    case TSettingKind::Text:
      return std::nullopt;
    case TSettingKind::Integer: {
      const auto number = WholeNumber(value);
      if (number && *number >= key.Min && *number <= key.Max) return std::nullopt;
      return "a whole number from " + std::to_string(key.Min) + " to " + std::to_string(key.Max);
    }
    case TSettingKind::Bool:
      if (Boolean(value)) return std::nullopt;
      return std::string("0, 1, true or false");
    case TSettingKind::Choice: {
      std::string list;
      for (std::string_view choice : key.Choices) {
        if (SameTextAscii(TrimView(value), choice)) return std::nullopt;
        // An empty choice lets an empty value pass above, but has no name to put in the list.
        if (choice.empty()) continue;
        list += (list.empty() ? "" : ", ") + std::string(choice);
      }
      return "one of " + list;
    }
    case TSettingKind::Custom:
      return key.Check ? key.Check(value) : std::nullopt;
  }
  return std::nullopt;
}

TSettingsFile::TSettingsFile(const TSettingsFileSpec& spec, const fs::path& file) : FSpec(&spec), FFile(file) {
  std::error_code ec;
  // With an error code passed, a failed look-up raises nothing and counts as a missing file.
  FExists = fs::is_regular_file(file, ec);
  if (FExists) {
    FIni = TIniFile(file);
    CheckAll();
  }
}

TSettingsFile TSettingsFile::InHome(const TSettingsFileSpec& spec, const fs::path& home) {
  return TSettingsFile(spec, home / fs::path(std::string(spec.FileName)));
}

std::string TSettingsFile::Name(const TSettingKey& key) const {
  // A file of one section names its keys alone, as its documentation does.
  if (!FSpec->MainSection.empty() && SameTextAscii(key.Section, FSpec->MainSection)) return std::string(key.Key);
  // Outside the main section, a single key from another section is enough to call for the section
  // in front.
  for (const TSettingKey& other : FSpec->Keys)
    if (!SameTextAscii(other.Section, key.Section)) return "[" + std::string(key.Section) + "] " + std::string(key.Key);
  return std::string(key.Key);
}

// Walks what the file holds rather than the table, so the warnings follow the file and a key left
// out is no finding.
void TSettingsFile::CheckAll() {
  std::vector<std::string_view> sections;
  for (const TSettingKey& key : FSpec->Keys)
    if (std::none_of(sections.begin(), sections.end(),
                     [&](std::string_view s) { return SameTextAscii(s, key.Section); }))
      sections.push_back(key.Section);
  const bool oneSection = sections.size() == 1;
  for (const std::string& section : FIni.Sections()) {
    if (std::none_of(sections.begin(), sections.end(), [&](std::string_view s) { return SameTextAscii(s, section); })) {
      // One line stands for the whole section; its keys are skipped, not reported one by one.
      std::string line = "[" + section + "]: unknown section; its keys are not read";
      if (auto nearest = NearestName(section, sections)) line += "; did you mean [" + *nearest + "]?";
      FWarnings.push_back(line);
      continue;
    }
    // Suggestions come from this section's keys alone, since a name from another section would be
    // unknown here as well.
    std::vector<std::string_view> keys;
    for (const TSettingKey& key : FSpec->Keys)
      if (SameTextAscii(key.Section, section)) keys.push_back(key.Key);
    for (const std::string& written : FIni.Keys(section)) {
      const auto known = std::find_if(FSpec->Keys.begin(), FSpec->Keys.end(), [&](const TSettingKey& key) {
        return SameTextAscii(key.Section, section) && SameTextAscii(key.Key, written);
      });
      if (known == FSpec->Keys.end()) {
        // An unknown key has no table entry to hand to Name, so Name's rule is repeated here; the
        // two must change together.
        const bool alone = oneSection || (!FSpec->MainSection.empty() && SameTextAscii(section, FSpec->MainSection));
        std::string line = (alone ? "" : "[" + section + "] ") + written + ": unknown key";
        if (auto nearest = NearestName(written, keys)) line += "; did you mean " + *nearest + "?";
        FWarnings.push_back(line);
        continue;
      }
      const std::string value = *FIni.Find(section, written);
      if (auto rule = SettingRuleBroken(*known, value)) {
        std::string line = Name(*known) + ": " + *rule + " ('" + value + "'); " + std::string(known->Otherwise);
        if (known->Kind == TSettingKind::Choice)
          if (auto nearest = NearestName(TrimView(value), known->Choices)) line += "; did you mean " + *nearest + "?";
        FWarnings.push_back(line);
        // Points into the spec's own array, not at a copy, because Find compares this address with
        // that of the entry Known returns.
        FRefused.push_back(&*known);
      }
    }
  }
}

const TSettingKey& TSettingsFile::Known(std::string_view section, std::string_view key) const {
  for (const TSettingKey& k : FSpec->Keys)
    if (SameTextAscii(k.Section, section) && SameTextAscii(k.Key, key)) return k;
  throw std::logic_error("[" + std::string(section) + "] " + std::string(key) + " is not in the table of " +
                         std::string(FSpec->FileName));
}

std::optional<std::string> TSettingsFile::Raw(std::string_view section, std::string_view key) const {
  // Called only for its exception; FRefused is not consulted, so a refused value still comes back.
  Known(section, key);
  return FIni.Find(section, key);
}

std::optional<std::string> TSettingsFile::Find(std::string_view section, std::string_view key) const {
  const TSettingKey& known = Known(section, key);
  if (std::find(FRefused.begin(), FRefused.end(), &known) != FRefused.end()) return std::nullopt;
  return FIni.Find(section, key);
}

std::string TSettingsFile::String(std::string_view section, std::string_view key, std::string_view defaultValue) const {
  auto value = Find(section, key);
  // Only a missing or refused value gives the default; an empty one that was found is returned
  // empty.
  return value ? *value : std::string(defaultValue);
}

long long TSettingsFile::Integer(std::string_view section, std::string_view key, long long defaultValue) const {
  auto value = Find(section, key);
  if (!value) return defaultValue;
  // An Integer key's value was already parsed during the check, so this fallback matters for keys
  // of another kind, such as Text.
  return WholeNumber(*value).value_or(defaultValue);
}

bool TSettingsFile::Bool(std::string_view section, std::string_view key, bool defaultValue) const {
  auto value = Find(section, key);
  if (!value) return defaultValue;
  return Boolean(*value).value_or(defaultValue);
}

THomeSettings CheckHomeSettings(const fs::path& home) {
  THomeSettings report;
  for (const TSettingsFileSpec* spec : AllSettingsFiles()) {
    const TSettingsFile file = TSettingsFile::InHome(*spec, home);
    const std::string name(spec->FileName);
    (file.Exists() ? report.Present : report.Absent).push_back(name);
    for (const std::string& warning : file.Warnings()) report.Warnings.push_back(name + ": " + warning);
  }
  return report;
}

}  // namespace picserver
