#pragma once
// Ini files as the system's settings files use them: "[Section]" headers and
// "Key=Value" lines, UTF-8. Sections and keys keep their file order; look-ups ignore
// ASCII letter case, as the Windows ini functions do. Saving rewrites the file whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picserver {

class TIniFile {
 public:
  TIniFile() = default;
  // Reads the file at once; a missing or unreadable file gives an empty document.
  explicit TIniFile(std::filesystem::path file);

  // Reads the file again; false (and an empty document) when it cannot be read.
  bool Load();
  // Writes the whole document through a flushed temporary file and a rename, then flushes
  // the directory, so that a power cut leaves the old file or the new one; false on failure.
  // ownerOnly: the file may be read by its owner alone (a file of secrets).
  bool Save(bool ownerOnly = false) const;

  const std::filesystem::path& FileName() const { return FFileName; }

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  // A value that is not a whole decimal number gives defaultValue.
  long long ReadInteger(std::string_view section, std::string_view key, long long defaultValue) const;
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // Creates the section and the key when missing; an existing key keeps its place.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, long long value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  bool EraseKey(std::string_view section, std::string_view key);
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;

  // Parses and prints ini text; Parse replaces the document.
  void Parse(std::string_view text);
  std::string Text() const;

 private:
  struct Section {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Entries;
  };
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;

  std::filesystem::path FFileName;
  std::vector<Section> FSections;
};

}  // namespace picserver
