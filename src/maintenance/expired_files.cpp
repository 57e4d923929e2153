#include <optional>
#include <system_error>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/text.h"
#include "maintenance/maintenance.h"
#include "maintenance/scan_steps.h"

namespace picserver {

namespace fs = std::filesystem;

void LogTaskMessage(std::uint16_t number, const std::string& text) {
  if (number == 0) logMessage(text);
}

namespace {

constexpr const char* kRunStart = "----开始处理过期文件-----";
constexpr const char* kRunEnd = "----过期文件处理结束-----";

enum class TFileOutcome { Deleted, Missing, Refused, NotDeleted };

// Deletes the row's file from the archive. The stored names are outside input: a name
// that would lead out of the archive is refused and no file is touched.
TFileOutcome DeleteStoredFile(const fs::path& archive, const std::optional<fs::path>& file) {
  if (!file || !IsUnder(archive, *file)) return TFileOutcome::Refused;
  std::error_code ec;
  const fs::file_status status = fs::status(*file, ec);
  if (!fs::exists(status) || fs::is_directory(status)) return TFileOutcome::Missing;
  fs::remove(*file, ec);
  return ec ? TFileOutcome::NotDeleted : TFileOutcome::Deleted;
}

void RunCleaner(const std::string& BasePath, int ExpireDays, const TTaskMessageSink& send) {
  auto say = [&send](const std::string& text) {
    if (send) send(0, text);
  };
  say(kRunStart);
  std::optional<TDataPacket> data;
  const int count = TQueryHelp::GetDataByExpireDays(ExpireDays, data);
  if (count <= 0 || !data) {
    say(kRunEnd);
    return;
  }
  TPictureDataSet expired(std::move(*data));
  say(std::to_string(expired.RecordCount()) + "条数据待清理");

  // Joined part by part: a setting typed without its trailing separator must still
  // reach the archive, or every file would look missing and its row be deleted.
  const fs::path archive = PathFromUtf8(Trim(BasePath)) / "uploaded";
  std::string lastPath;
  while (expired.RecordCount() > 0) {
    const PictureRecord& row = expired.Row(0);
    const std::string stored = row.F_BaseDir + row.F_FullName;
    const std::string baseDir = Trim(row.F_BaseDir);
    const std::string fullName = Trim(row.F_FullName);
    std::optional<fs::path> file;
    if (!fullName.empty() && !IsUnsafeOutsideName(baseDir) && !IsUnsafeOutsideName(fullName)) {
      file = ConfinedJoin(archive, baseDir.empty() ? fullName : baseDir + "\\" + fullName);
    }
    lastPath = file ? Utf8FromPath(*file) : Utf8FromPath(archive) + kNativeSeparator + baseDir + fullName;
    say("正在处理文件:" + lastPath);
    switch (DeleteStoredFile(archive, file)) {
      case TFileOutcome::Refused:
        say("文件路径不合法,删除记录:" + stored);
        break;
      case TFileOutcome::Missing:
        say("文件不存在,删除记录:" + stored);
        break;
      case TFileOutcome::Deleted:
        say("文件存在,删除文件:" + lastPath);
        say("删除文件成功,删除记录:" + stored);
        break;
      case TFileOutcome::NotDeleted:
        say("文件存在,删除文件:" + lastPath);
        say("文件存在,删除文件失败:" + stored);
        say("处理终止");
        say(kRunEnd);
        return;
    }
    expired.Delete(0);
  }
  if (expired.ChangeCount() > 0) {
    int errorCount = 0;
    std::string message;
    TQueryHelp::Save(expired.Delta(), errorCount, message);
    if (errorCount != 0) {
      say("数据保存失败:" + lastPath);
      say(message.empty() ? "保存出错条数:" + std::to_string(errorCount) : message);
      return;
    }
    expired.MergeChangeLog();
  }
  say(kRunEnd);
}

}  // namespace

void HandleExpiredFiles(const std::string& BasePath, int ExpireDays, const TTaskMessageSink& send) {
  try {
    RunCleaner(BasePath, ExpireDays, send);
  } catch (const std::exception& e) {
    // A catalogue without a pool, or a failing sink: the run ends, nothing more is lost.
    logMessage(std::string("过期文件处理出现异常:") + e.what());
  }
}

}  // namespace picserver
