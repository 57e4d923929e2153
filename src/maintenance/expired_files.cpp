#include <chrono>
#include <optional>
#include <system_error>

#include "catalogue/catalogue.h"
#include "catalogue/trash.h"
#include "common/audit.h"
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
constexpr const char* kCleanerLockName = "cleaner";

// The file a row points at, or nothing when the stored names would lead out of the
// archive: they are outside input, and such a row never touches a file.
std::optional<fs::path> StoredFile(const fs::path& archive, const std::string& baseDir, const std::string& fullName) {
  if (fullName.empty() || IsUnsafeOutsideName(baseDir) || IsUnsafeOutsideName(fullName)) return std::nullopt;
  auto file = ConfinedJoin(archive, baseDir.empty() ? fullName : baseDir + "\\" + fullName);
  return file;
}

bool IsExistingFile(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  return fs::exists(status) && !fs::is_directory(status);
}

void RunCleaner(const std::string& BasePath, int ExpireDays, const TTaskMessageSink& send,
                const TContentGone& contentGone) {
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
  // Told once the run ends, saved or not: the files are gone either way.
  std::vector<std::string> gone;
  struct TTell {
    const TContentGone& ContentGone;
    std::vector<std::string>& Gone;
    ~TTell() {
      if (ContentGone)
        for (const std::string& digest : Gone) ContentGone(digest);
    }
  } tell{contentGone, gone};
  while (expired.RecordCount() > 0) {
    const PictureRecord& row = expired.Row(0);
    const std::string stored = row.F_BaseDir + row.F_FullName;
    const std::string baseDir = Trim(row.F_BaseDir);
    const std::string fullName = Trim(row.F_FullName);
    const std::optional<fs::path> file = StoredFile(archive, baseDir, fullName);
    lastPath = file ? Utf8FromPath(*file) : Utf8FromPath(archive) + kNativeSeparator + baseDir + fullName;
    say("正在处理文件:" + lastPath);
    if (!file) {
      say("文件路径不合法,删除记录:" + stored);
    } else if (IsExistingFile(*file)) {
      say("文件存在,删除文件:" + lastPath);
      std::error_code ec;
      fs::remove(*file, ec);
      if (ec) {
        say("文件存在,删除文件失败:" + stored);
        say("处理终止");
        say(kRunEnd);
        return;
      }
      say("删除文件成功,删除记录:" + stored);
      ++MaintenanceCounters().FilesRemoved;
    } else {
      say("文件不存在,删除记录:" + stored);
    }
    Audit({TAuditWho::Task("cleaner"), "expire", "uploaded\\" + PrintableName(baseDir + fullName), row.F_Hash});
    if (!row.F_Hash.empty()) gone.push_back(row.F_Hash);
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

void HandleExpiredFiles(const std::string& BasePath, int ExpireDays, const TTaskMessageSink& send,
                        const TContentGone& contentGone, std::optional<int> TrashDays) {
  ++MaintenanceCounters().CleanerRuns;
  try {
    // One cleaner at a time among the nodes that share the catalogue: two would list
    // the same rows and each delete them, the second save then failing on rows gone.
    TCatalogueLock lock(kCleanerLockName);
    if (!lock.Held()) {
      if (send)
        send(0, lock.State() == TCatalogueLock::TState::Busy ? "其他节点正在清理过期文件,本次跳过"
                                                             : "过期文件清理加锁失败,本次跳过");
      return;
    }
    RunCleaner(BasePath, ExpireDays, send, contentGone);
    if (TrashDays) {
      const int removed = TTrash(PathFromUtf8(Trim(BasePath)), *TrashDays).Empty(std::chrono::system_clock::now());
      if (removed > 0 && send) send(0, "回收站已清理:" + std::to_string(removed));
    }
  } catch (const std::exception& e) {
    // A catalogue without a pool, or a failing sink: the run ends, nothing more is lost.
    logMessage(std::string("过期文件处理出现异常:") + e.what());
  }
}

}  // namespace picserver
