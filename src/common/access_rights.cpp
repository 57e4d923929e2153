/*
 * Turns an INI file of access rules into an immutable object that answers whether a peer, known by
 * certificate name and address, may do an operation. Load makes one rule per section, its rights
 * packed into a bit mask by ParseRights, and any malformed section, key or right raises an error
 * naming the file and section. Allows then only reads the rules, which add up: none can take away
 * what another grants.
 */
#include "common/access_rights.h"

#include <stdexcept>
#include <system_error>

#include "common/ini_file.h"
#include "common/paths.h"
#include "common/text.h"

namespace picserver {

namespace {

constexpr TRight kRights[] = {TRight::Read, TRight::Upload, TRight::Replace, TRight::Copy, TRight::Delete};

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& section, const std::string& why) {
  throw std::runtime_error(Utf8FromPath(file) + ": [" + section + "]: " + why);
}

std::uint8_t ParseRights(const std::filesystem::path& file, const std::string& section, std::string_view text) {
  std::uint8_t rights = 0;
  std::size_t begin = 0;
  // The bound is inclusive so that empty text still makes one pass and ends with no rights. For
  // "read, upload" the comma at 4 moves begin to 5, then end is 12 and begin 13 stops the loop.
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string word = Trim(std::string(text.substr(begin, end - begin)));
    begin = end + 1;
    if (word.empty()) continue;
    bool known = false;
    for (const TRight right : kRights)
      if (SameTextAscii(word, RightName(right))) {
        rights |= static_cast<std::uint8_t>(right);
        known = true;
      }
    if (!known) Refuse(file, section, "unknown right \"" + word + "\" (read, upload, replace, copy, delete)");
  }
  return rights;
}

}  // namespace

std::string_view RightName(TRight right) {
  switch (right) {
    case TRight::Read:
      return "read";
    case TRight::Upload:
      return "upload";
    case TRight::Replace:
      return "replace";
    case TRight::Copy:
      return "copy";
    case TRight::Delete:
      return "delete";
  }
  return "?";
}

std::shared_ptr<const TAccessRights> TAccessRights::Load(const std::filesystem::path& file) {
  auto rights = std::make_shared<TAccessRights>();
  std::error_code ec;
  // Only a file known to be absent returns here, with FEveryone untouched; a failed lookup goes on
  // to the read, which raises if it fails too.
  if (!std::filesystem::exists(file, ec) && !ec) return rights;
  TIniFile ini(file);
  if (!ini.Load()) throw std::runtime_error(Utf8FromPath(file) + ": cannot be read");
  rights->FEveryone = false;
  for (const std::string& section : ini.Sections()) {
    const std::string name = Trim(section);
    // Splits at the first space only, so "cert Photo Desk" gives the kind "cert" and the name
    // "Photo Desk".
    const std::size_t space = name.find(' ');
    const std::string kind = name.substr(0, space);
    const std::string what = space == std::string::npos ? std::string() : Trim(name.substr(space + 1));
    TRule rule;
    if (SameTextAscii(kind, "cert") && !what.empty()) {
      rule.Cert = true;
      rule.Name = what;
    } else if (SameTextAscii(kind, "addr") && !what.empty()) {
      if (const auto error = TAddressList::Check(what)) Refuse(file, section, *error);
      rule.Range = TAddressList::Parse(what);
    } else {
      Refuse(file, section, "a section is [addr RANGE] or [cert NAME]");
    }
    for (const std::string& key : ini.Keys(section))
      if (!SameTextAscii(key, "Rights")) Refuse(file, section, "unknown key \"" + key + "\" (only Rights=)");
    // A section without Rights= yields a rule that grants nothing.
    rule.Rights = ParseRights(file, section, ini.ReadString(section, "Rights", ""));
    rights->FRules.push_back(std::move(rule));
  }
  return rights;
}

bool TAccessRights::Allows(TRight right, std::string_view certName, std::string_view address) const {
  if (FEveryone) return true;
  for (const TRule& rule : FRules) {
    if ((rule.Rights & static_cast<std::uint8_t>(right)) == 0) continue;
    // A peer without a certificate name can match only address rules.
    if (rule.Cert ? (!certName.empty() && rule.Name == certName) : rule.Range.Contains(address)) return true;
  }
  return false;
}

}  // namespace picserver
