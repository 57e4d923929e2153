/*
 * Judges the names an upload would use and returns a message for the first rule broken, or nothing
 * when the name passes. PlainNameProblem holds the rules common to all names, DirectoryProblem
 * adds one for directories, and the public checks put their own on top. Catalog and StampName
 * build names rather than judge them.
 */
#include "client/names.h"

#include <fmt/format.h>

#include "common/ole_date.h"
#include "common/text.h"

namespace picserver::client {

namespace {

// A directory level on the wire: one plain name.
std::optional<std::string> PlainNameProblem(std::string_view aName, std::string_view aWhat) {
  if (aName.empty()) return fmt::format("the {} is empty", aWhat);
  if (aName.find_first_of("\\/") != std::string_view::npos)
    return fmt::format("the {} \"{}\" holds a path separator", aWhat, aName);
  if (aName == "." || aName == "..") return fmt::format("the {} \"{}\" is not a name", aWhat, aName);
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would make them
  // count as control characters where char is signed.
  for (unsigned char c : aName)
    if (c < ' ') return fmt::format("the {} \"{}\" holds a control character", aWhat, aName);
  return std::nullopt;
}

// The plain rules run first, so their message wins when a name breaks both.
std::optional<std::string> DirectoryProblem(std::string_view aName, std::string_view aWhat) {
  if (auto problem = PlainNameProblem(aName, aWhat)) return problem;
  if (aName.starts_with("tmp-"))
    return fmt::format("the {} \"{}\" begins with \"tmp-\", which the scanner skips", aWhat, aName);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PictureNameProblem(std::string_view aFileName) {
  if (auto problem = PlainNameProblem(aFileName, "file name")) return problem;
  // The length test comes first because the subtraction would wrap on a shorter name.
  if (aFileName.size() < 4 || !SameTextAscii(aFileName.substr(aFileName.size() - 4), ".jpg"))
    return fmt::format("\"{}\" does not end in \".jpg\"; the scanner files only .jpg pictures (use --stamp or --name)",
                       aFileName);
  double stamp = 0;
  switch (ParseOleDateStamp(aFileName.substr(0, aFileName.size() - 4), stamp)) {
    case TStampCheck::Ok:
      return std::nullopt;
    case TStampCheck::NotANumber:
      return fmt::format("\"{}\" is not named by an OLE-date stamp such as 46011.5.jpg (use --stamp or --name)",
                         aFileName);
    case TStampCheck::OutOfRange:
      return fmt::format("the stamp of \"{}\" lies outside the years 100 to 9999 (use --stamp or --name)", aFileName);
  }
  return std::nullopt;
}

std::optional<std::string> ShopUserProblem(std::string_view aShopUser) {
  if (auto problem = DirectoryProblem(aShopUser, "shop-user directory")) return problem;
  // This name has no hyphen and would fail the next test anyway; testing it here gives the more
  // telling message.
  if (aShopUser == "uploaded") return std::string("\"uploaded\" is the archive, not a shop-user directory");
  if (aShopUser.find('-') == std::string_view::npos)
    return fmt::format("the shop-user directory \"{}\" is not SHOP-USER", aShopUser);
  return std::nullopt;
}

std::optional<std::string> BillProblem(std::string_view aBill) {
  if (auto problem = DirectoryProblem(aBill, "bill directory")) return problem;
  // Only the presence of a hyphen is required, so a key may contain more of them.
  if (aBill.find('-') == std::string_view::npos) return fmt::format("the bill \"{}\" is not ACTION-KEY", aBill);
  return std::nullopt;
}

std::optional<std::string> ShopProblem(std::string_view aShop) {
  if (auto problem = DirectoryProblem(aShop, "shop")) return problem;
  // With shop "A-B" and user "C" the directory "A-B-C" would read as shop "A".
  if (aShop.find('-') != std::string_view::npos)
    return fmt::format("the shop \"{}\" holds \"-\", which ends the shop in SHOP-USER", aShop);
  if (aShop == "uploaded") return std::string("\"uploaded\" is the archive, not a shop");
  return std::nullopt;
}

// Needs only the plain rules: the user follows the shop's hyphen, so "tmp-3" becomes "12-tmp-3",
// which no longer begins with "tmp-".
std::optional<std::string> UserProblem(std::string_view aUser) { return PlainNameProblem(aUser, "user"); }

// Joins with a backslash on every platform and checks neither part; run ShopUserProblem and
// BillProblem beforehand.
std::string Catalog(std::string_view aShopUser, std::string_view aBill) {
  return fmt::format("{}\\{}", aShopUser, aBill);
}

std::string StampName(std::chrono::system_clock::time_point aTime) {
  return OleDateStampText(ToOleDate(aTime)) + ".jpg";
}

}  // namespace picserver::client
