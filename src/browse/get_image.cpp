#include "browse/get_image.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/text.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

const char kBillNotFound[] = "未找到单子";
const char kPictureContentType[] = "image/jpg";
// The catalogue has logged the reason already ("Error: ..."); the client learns only
// that the lookup failed.
const char kQueryFailed[] = "catalogue query failed";

std::runtime_error OpenError(const fs::path& path, const std::string& reason) {
  return std::runtime_error("Cannot open file \"" + Utf8FromPath(path) + "\". " + reason);
}

// Reads to the end as it is at the time of reading: a file that grows or shrinks
// meanwhile gives what was there, never a read past its end.
TPictureBytes ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) throw OpenError(path, ec.message());
  // A directory opens without complaint on some systems and then reads nothing.
  if (!fs::is_regular_file(status)) throw OpenError(path, "Not a regular file");
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int error = errno;
    throw OpenError(path, error ? std::error_code(error, std::generic_category()).message() : "Cannot be opened");
  }
  auto expected = fs::file_size(path, ec);
  // One byte more than the size tells a file that grew apart from one read whole.
  std::size_t capacity = ec ? 64 * 1024 : static_cast<std::size_t>(expected) + 1;
  TPictureBytes bytes{std::unique_ptr<char[]>(new char[capacity]), 0};
  while (true) {
    in.read(bytes.Data.get() + bytes.Size, static_cast<std::streamsize>(capacity - bytes.Size));
    bytes.Size += static_cast<std::size_t>(in.gcount());
    if (!in) break;
    capacity *= 2;
    std::unique_ptr<char[]> larger(new char[capacity]);
    std::copy_n(bytes.Data.get(), bytes.Size, larger.get());
    bytes.Data = std::move(larger);
  }
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + Utf8FromPath(path) + "\"");
  return bytes;
}

// Trailing blanks do not count when the catalogue compares a file name (as in SQL
// Server), whichever backend holds it.
std::string WithoutTrailingSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

TPictureBytes GetImage::ReadStoredPicture(const std::string& aBaseDir, const std::string& aFullName, bool logPath) {
  fs::path archive = PathFromUtf8(StorageDirSnapshot()) / "uploaded";
  std::string baseDir = Trim(aBaseDir);
  std::string fullName = Trim(aFullName);
  std::string relative = baseDir.empty() ? fullName : baseDir + "\\" + fullName;
  auto path = ConfinedJoin(archive, relative);
  if (!path) throw std::runtime_error("(" + PrintableName(relative) + ")文件路径不合法!");
  TPictureBytes bytes = ReadWholeFile(*path);
  // Logged once the file is open, as a path that cannot be opened raises first.
  if (logPath) logMessage(Utf8FromPath(*path));
  FMetadata.ResponseContentType = kPictureContentType;
  return bytes;
}

std::optional<TPictureBytes> GetImage::hash(const std::string& aHashValue) {
  if (aHashValue == "test") {
    auto packet = TQueryHelp::GetFirstRow();
    if (!packet) throw std::runtime_error(kQueryFailed);
    std::string baseDir, fullName;
    if (!packet->Rows.empty()) {
      baseDir = packet->Rows.front().F_BaseDir;
      fullName = packet->Rows.front().F_FullName;
    }
    return ReadStoredPicture(baseDir, fullName, true);
  }
  std::string baseDir, fullName;
  if (!TQueryHelp::GetValueByHash(aHashValue, baseDir, fullName)) return std::nullopt;
  return ReadStoredPicture(baseDir, fullName, false);
}

std::optional<TPictureBytes> GetImage::fullname(const std::string& aFullName) {
  std::string baseDir;
  if (!TQueryHelp::GetValueByFullName(WithoutTrailingSpaces(aFullName), baseDir)) return std::nullopt;
  return ReadStoredPicture(baseDir, aFullName, false);
}

TDataSetList GetImage::BillRows(const TSqlStatement& statement) {
  auto packet = TQueryHelp::GetData(statement);
  if (!packet) throw std::runtime_error(kQueryFailed);
  TDataSetList list;
  if (packet->Rows.empty()) {
    FMetadata.ResponseContent = kBillNotFound;
    // The charset lets a browser show the text as it is meant; the type stays text/html.
    FMetadata.ResponseContentType = "text/html; charset=utf-8";
  } else {
    list.push_back({"key", std::move(*packet)});
  }
  return list;
}

TDataSetList GetImage::key(const std::string& akeyid, const std::string& aAction) {
  return BillRows({"select * From LC_PHOTOLIST where F_KeyID=:v1 AND F_Action=:v2", {akeyid, aAction}});
}

TDataSetList GetImage::keyid(const std::string& akeyid) {
  return BillRows({"select * From LC_PHOTOLIST where F_KeyID=:v1", {akeyid}});
}

TDataSetList GetImage::all() {
  auto packet = TQueryHelp::GetData({"select * From LC_PHOTOLIST", {}});
  if (!packet) throw std::runtime_error(kQueryFailed);
  TDataSetList list;
  list.push_back({"all", std::move(*packet)});
  return list;
}

}  // namespace picserver
