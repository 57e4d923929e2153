#include <deque>
#include <system_error>

#include "common/ole_date.h"
#include "common/paths.h"
#include "common/text.h"
#include "maintenance/scan_steps.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

bool IsSkippedName(std::string_view name) { return name.starts_with("tmp-"); }

// The text before the first separator, cutting it (and the separator) off rest.
std::string TakeFirstPart(std::string_view& rest) {
  const auto pos = rest.find(kNativeSeparator);
  if (pos == std::string_view::npos) return {};
  std::string part(rest.substr(0, pos));
  rest.remove_prefix(pos + 1);
  return part;
}

void SplitAtFirstDash(const std::string& text, std::string& oBefore, std::string& oAfter) {
  const auto pos = text.find('-');
  if (pos == std::string::npos) {
    oBefore.clear();
    oAfter = text;
    return;
  }
  oBefore = text.substr(0, pos);
  oAfter = text.substr(pos + 1);
}

}  // namespace

std::string TrimTrailingBackslash(std::string_view dir) {
  if (dir.size() > 1 && (dir.back() == kNativeSeparator || dir.back() == '/')) dir.remove_suffix(1);
  return std::string(dir);
}

std::vector<std::string> ListSubDirs(const std::string& dir) {
  std::vector<std::string> result;
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    if (!it->is_directory(statusError)) continue;
    const std::string name = Utf8FromPath(it->path().filename());
    // The archive and the trash are no incoming bills.
    if (IsSkippedName(name) || name == "uploaded" || name == "trash") continue;
    result.push_back(dir + kNativeSeparator + name);
  }
  return result;
}

void CollectFiles(const std::string& dir, std::string_view ext, std::vector<std::string>& list) {
  const bool everyFile = ext == ".*";
  std::deque<std::string> queue{dir};
  while (!queue.empty()) {
    const std::string current = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    for (fs::directory_iterator it(PathFromUtf8(current), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code statusError;
      const std::string full = current + kNativeSeparator + Utf8FromPath(it->path().filename());
      if (it->is_directory(statusError)) {
        // A link to a directory could lead back up the tree; bills never hold one.
        if (!IsSkippedName(Utf8FromPath(it->path().filename())) && !it->is_symlink(statusError)) {
          queue.push_back(full);
        }
        continue;
      }
      if (everyFile ||
          (full.size() >= ext.size() && SameTextAscii(std::string_view(full).substr(full.size() - ext.size()), ext))) {
        list.push_back(full);
      }
    }
  }
}

TParsedName ParseFileName(std::string_view baseDir, std::string_view fullPath) {
  // Only the leading base directory and the two leading parts are taken off: removing
  // every occurrence of them, as a text replace would, garbles a bill whose name holds
  // its shop-user directory's name.
  std::string_view rest = fullPath;
  if (!baseDir.empty() && StartsWithDirText(rest, baseDir)) rest.remove_prefix(baseDir.size());
  // The names the other services would refuse (a control character, say) are never
  // filed: the browsing service could not serve such a picture, nor the cleaner remove it.
  if (IsUnsafeOutsideName(rest)) throw TLayoutError("文件路径不合法:" + PrintableName(fullPath));
  TParsedName out;
  SplitAtFirstDash(TakeFirstPart(rest), out.ShopID, out.UserID);
  SplitAtFirstDash(TakeFirstPart(rest), out.Action, out.KeyID);
  const std::string_view stampText = rest.size() >= 4 ? rest.substr(0, rest.size() - 4) : std::string_view{};
  switch (ParseOleDateStamp(stampText, out.Stamp)) {
    case TStampCheck::Ok:
      break;
    case TStampCheck::NotANumber:
      throw TLayoutError("文件名不是日期时间数值:" + PrintableName(fullPath));
    case TStampCheck::OutOfRange:
      throw TLayoutError("文件名的日期时间超出范围:" + PrintableName(fullPath));
  }
  return out;
}

}  // namespace picserver
