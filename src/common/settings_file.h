#pragma once
// One reading rule for every settings file of a home (System.ini, Server.ini,
// picserverd.ini): each file has one table of the keys it may hold, in settings_keys.cpp,
// and every reader reads through TSettingsFile, so that what is warned about and what is
// in force cannot disagree.
//   - a section or key that is not in the table is warned about, with the nearest known
//     name when one is close ("Lisen: unknown key; did you mean Listen?");
//   - a value that does not keep its key's rule is warned about with the key, the value
//     and the rule, and reads as missing, so the reader's default stays in force;
//   - look-ups ignore ASCII letter case, as TIniFile's do.
// A new setting is one line in its file's table in settings_keys.cpp (and one row in
// docs/configuration.md); its reader then asks TSettingsFile for it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_file.h"

namespace picserver {

enum class TSettingKind {
  Text,     // any text
  Integer,  // a whole decimal number from Min to Max
  Bool,     // 0, 1, true or false
  Choice,   // one of Choices (letter case ignored)
  Custom,   // Check says
};

struct TSettingKey {
  std::string_view Section;
  std::string_view Key;
  TSettingKind Kind = TSettingKind::Text;
  long long Min = 0, Max = 0;
  std::span<const std::string_view> Choices = {};
  // Custom: nothing when value is good, else what a good value is ("an IP address").
  std::optional<std::string> (*Check)(std::string_view value) = nullptr;
  // What an unreadable value leads to, where keeping the default would be unsafe.
  std::string_view Otherwise = "the default is kept";
};

struct TSettingsFileSpec {
  std::string_view FileName;
  std::span<const TSettingKey> Keys;
  // The file's own section, whose keys are named alone in warnings as its documentation
  // names them, beside other sections' "[Section] Key"; empty: none.
  std::string_view MainSection = {};
};

// The tables (settings_keys.cpp).
const TSettingsFileSpec& SystemIniSpec();      // System.ini: the catalogue
const TSettingsFileSpec& ServerIniSpec();      // Server.ini: the operator's five settings
const TSettingsFileSpec& PicserverdIniSpec();  // picserverd.ini: [Server]
// Every settings file of a home, in the order --check names them.
std::span<const TSettingsFileSpec* const> AllSettingsFiles();

// A node name goes into a file name and into metric labels: letters, digits, ".", "-"
// and "_", 1 to 64 of them.
bool IsNodeName(std::string_view name);
// "H:MM" or "H:MM:SS", hours 0 to 23; false for anything else.
bool ParseClockTime(std::string_view text, int& oHour, int& oMinute, int& oSecond);

// The known name nearest to name by edit distance (letter case ignored), when it is close
// enough to be a slip of the keyboard; nothing otherwise.
std::optional<std::string> NearestName(std::string_view name, std::span<const std::string_view> known);

class TSettingsFile {
 public:
  // Reads and checks the file at once; a missing file holds nothing and warns of nothing.
  TSettingsFile(const TSettingsFileSpec& spec, const std::filesystem::path& file);
  // The spec's file in home.
  static TSettingsFile InHome(const TSettingsFileSpec& spec, const std::filesystem::path& home);

  bool Exists() const { return FExists; }
  const std::filesystem::path& FileName() const { return FFile; }
  const TSettingsFileSpec& Spec() const { return *FSpec; }
  // One line per finding, without the file's name ("MaxFileSize: a whole number from 1
  // to 2147483647 ('10MB'); the default is kept"), in file order.
  const std::vector<std::string>& Warnings() const { return FWarnings; }

  // The value as written when it keeps its key's rule; nothing when it is missing or was
  // warned about. Asking for a key that is not in the table is a programming error and
  // raises std::logic_error.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // The value as written, good or not (for keys whose unreadable value must not fall
  // back to a default, such as an allow-list that then lets no one in).
  std::optional<std::string> Raw(std::string_view section, std::string_view key) const;
  std::string String(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  long long Integer(std::string_view section, std::string_view key, long long defaultValue) const;
  bool Bool(std::string_view section, std::string_view key, bool defaultValue) const;

 private:
  const TSettingKey& Known(std::string_view section, std::string_view key) const;
  std::string Name(const TSettingKey& key) const;
  void CheckAll();

  const TSettingsFileSpec* FSpec;
  std::filesystem::path FFile;
  bool FExists = false;
  TIniFile FIni;
  std::vector<std::string> FWarnings;
  std::vector<const TSettingKey*> FRefused;  // keys present whose values were warned about
};

// Every settings file of a home at once: which are there, and each warning of each, as
// "picserverd.ini: Lisen: unknown key; did you mean Listen?".
struct THomeSettings {
  std::vector<std::string> Present;  // file names, in AllSettingsFiles' order
  std::vector<std::string> Absent;
  std::vector<std::string> Warnings;
};
THomeSettings CheckHomeSettings(const std::filesystem::path& home);

// Why value breaks key's rule ("a whole number from 0 to 180"); nothing when it keeps it.
std::optional<std::string> SettingRuleBroken(const TSettingKey& key, std::string_view value);

}  // namespace picserver
