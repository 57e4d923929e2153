#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/text.h"
#include "maintenance/bill_digests.h"
#include "maintenance/maintenance.h"
#include "maintenance/scan_steps.h"
#include "platform/file_identity.h"
#include "platform/file_sync.h"

namespace picserver {

namespace fs = std::filesystem;

std::string NewGuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for a GUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexUpper(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::string text;
  text.reserve(38);
  text += '{';
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += hex[i];
  }
  text += '}';
  return text;
}

TFileDigest FileSha1(const fs::path& file, std::int64_t maxSize) {
  struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const std::string name = Utf8FromPath(file);
  const std::optional<TFileIdentity> before = FileIdentityOf(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开文件:" + name);
  std::error_code sizeError;
  if (const auto size = fs::file_size(file, sizeError); !sizeError && size > static_cast<std::uintmax_t>(maxSize))
    throw std::runtime_error("文件大小超出上限(" + std::to_string(maxSize) + " 字节):" + name);
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  constexpr std::size_t kPiece = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kPiece);
  TFileDigest out;
  while (in) {
    in.read(buffer.get(), kPiece);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.get(), got);
    out.Size += got;
    // It grew past the limit while it was read.
    if (out.Size > static_cast<std::uint64_t>(maxSize))
      throw std::runtime_error("文件大小超出上限(" + std::to_string(maxSize) + " 字节):" + name);
  }
  if (in.bad()) throw std::runtime_error("读取文件失败:" + name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  out.Hash = HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
  if (before && before == FileIdentityOf(file)) out.Identity = before;
  return out;
}

void TReportedOnce::Report(const std::string& key, const std::string& text) {
  TEntry& entry = FEntries[key];
  if (entry.Text != text) logMessage(text);
  entry.Text = text;
  entry.Seen = true;
}

void TReportedOnce::EndPass() {
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (!it->second.Seen) {
      it = FEntries.erase(it);
    } else {
      it->second.Seen = false;
      ++it;
    }
  }
}

namespace {

void Report(const TFilingOptions& options, const std::string& key, const std::string& text) {
  if (options.Reports) {
    options.Reports->Report(key, text);
  } else {
    logMessage(text);
  }
}

// The values a picture writes into its row, whether the row is new or stored.
void WritePictureValues(PictureRecord& row, const std::string& baseDir, const std::string& picture,
                        const TParsedName& parsed, const TFileDigest& digest) {
  const fs::path path = PathFromUtf8(picture);
  row.F_FullName = Utf8FromPath(path.filename());
  row.F_Size = static_cast<std::int32_t>(digest.Size);
  row.F_KeyID = parsed.KeyID;
  row.F_ShopID = parsed.ShopID;
  row.F_UserID = parsed.UserID;
  row.F_Action = parsed.Action;
  row.F_Datetime = parsed.Stamp;
  std::vector<std::string> parts;
  for (const auto& part : path.parent_path().lexically_relative(PathFromUtf8(baseDir))) {
    parts.push_back(Utf8FromPath(part));
  }
  row.F_BaseDir = WireDirFromParts(parts);
}

PictureRecord NewPictureRow(const std::string& baseDir, const std::string& picture, const TParsedName& parsed,
                            const TFileDigest& digest) {
  PictureRecord row;
  row.F_AUTOID = NewGuidText();
  row.F_Hash = digest.Hash;
  WritePictureValues(row, baseDir, picture, parsed, digest);
  return row;
}

// A failed catalogue look-up ends the step like a failed save: the look-up logged
// its error, nothing is saved and the bill stays for the next pass.
void LogLookupFailure(const std::string& billDir, const std::string& picture) {
  logMessage("数据保存失败:" + billDir);
  logMessage("查询图片记录失败:" + picture);
}

void LogSaveFailure(const std::string& billDir, int errorCount, const std::string& message) {
  logMessage("数据保存失败:" + billDir);
  // A save whose changes matched no row carries no message; the count says what failed.
  logMessage(message.empty() ? "保存出错条数:" + std::to_string(errorCount) : message);
}

// Saves what both data sets hold pending, as one change packet. False after logging.
bool SavePending(const std::string& billDir, TPictureDataSet& working, TPictureDataSet* stored) {
  TDelta delta = working.Delta();
  if (stored) {
    TDelta more = stored->Delta();
    delta.insert(delta.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (delta.empty()) return true;
  int errorCount = 0;
  std::string message;
  TQueryHelp::Save(delta, errorCount, message);
  if (errorCount != 0) {
    LogSaveFailure(billDir, errorCount, message);
    return false;
  }
  working.MergeChangeLog();
  if (stored) stored->MergeChangeLog();
  return true;
}

// The pictures whose rows a recording saved (full path as listed), each with the
// identity of the file that was hashed.
using TRecorded = std::unordered_map<std::string, TFileIdentity>;

bool IsGone(const std::string& picture) {
  std::error_code ec;
  return fs::symlink_status(PathFromUtf8(picture), ec).type() == fs::file_type::not_found;
}

// A picture the recording can take: its name parsed and its content hashed unchanged.
struct TTaken {
  std::string Picture;
  TParsedName Parsed;
  TFileDigest Digest;
};

// Which of the pictures' digests have rows, in one statement per slice of the bill in
// place of one round trip per picture. False when the catalogue could not be read
// (logged by the query).
bool CataloguedHashes(const std::vector<TTaken>& taken, std::unordered_set<std::string>& oHashes) {
  // Well below the bound parameters every backend takes in one statement (SQL Server: 2100).
  constexpr std::size_t kSlice = 500;
  for (std::size_t first = 0; first < taken.size(); first += kSlice) {
    const std::size_t last = std::min(taken.size(), first + kSlice);
    TSqlStatement statement{"select F_Hash From LC_PHOTOLIST where F_Hash in (", {}};
    for (std::size_t i = first; i < last; ++i) {
      if (i != first) statement.Text += ", ";
      statement.Text += ":v" + std::to_string(i - first + 1);
      statement.Values.push_back(taken[i].Digest.Hash);
    }
    statement.Text += ")";
    const std::optional<TDataPacket> rows = TQueryHelp::GetData(statement);
    if (!rows) return false;
    for (const PictureRecord& row : rows->Rows) oHashes.insert(row.F_Hash);
  }
  return true;
}

// Records the bill's pictures. False when the bill must stay in place (logged).
// Pictures that cannot be taken (no stamp, unreadable) are reported and left out;
// pictures written while hashed are left out silently, for the next pass.
bool RecordPictures(const std::string& baseDir, const std::string& billDir, TBillDigests* ahead,
                    const TFilingOptions& options, TRecorded& oRecorded) {
  std::unique_ptr<TBillDigests> own;
  std::vector<std::string> pictures;
  if (ahead && ahead->BillDir() == billDir) {
    // Listed again now: pictures may have arrived since the digests were started.
    CollectFiles(billDir, ".jpg", pictures);
  } else {
    own = std::make_unique<TBillDigests>(billDir, options.MaxFileSize);
    ahead = own.get();
    pictures = own->Pictures();
  }
  std::optional<TDataPacket> structure = TQueryHelp::GetByHash("");
  if (!structure) throw std::runtime_error("无法读取图片表结构");
  TPictureDataSet working(std::move(*structure));

  std::vector<TTaken> taken;
  taken.reserve(pictures.size());
  for (const std::string& picture : pictures) {
    TTaken one;
    one.Picture = picture;
    try {
      one.Parsed = ParseFileName(baseDir, picture);
      one.Digest = ahead->Digest(picture);
    } catch (const std::exception& e) {
      if (!IsGone(picture)) Report(options, picture, std::string("图片无法归档:") + e.what());
      continue;
    }
    if (one.Digest.Identity) taken.push_back(std::move(one));
  }
  std::unordered_set<std::string> catalogued;
  if (!taken.empty() && !CataloguedHashes(taken, catalogued)) {
    LogLookupFailure(billDir, taken.front().Picture);
    return false;
  }

  std::unordered_set<std::string> appended;  // digests given a new row in this bill
  for (const TTaken& one : taken) {
    const std::string& picture = one.Picture;
    const TParsedName& parsed = one.Parsed;
    const TFileDigest& digest = one.Digest;
    // Content the bill's one look-up found nowhere is new, unless this bill gave it a
    // row already (which an earlier save may have stored): then the catalogue is asked
    // again, as it is for content found there.
    const bool ask = catalogued.contains(digest.Hash) || appended.contains(digest.Hash);
    const int count = ask ? TQueryHelp::GetCountByHash(digest.Hash) : 0;
    if (count < 0) {
      // Taking the picture for a new one would add a second row for content that may
      // well be catalogued.
      LogLookupFailure(billDir, picture);
      return false;
    }
    oRecorded.emplace(picture, *digest.Identity);
    if (count == 0) {
      working.Append(NewPictureRow(baseDir, picture, parsed, digest));
      appended.insert(digest.Hash);
      continue;
    }
    logMessage("文件在数据库中已存在:" + picture);
    logMessage("正在更新其数据");
    std::optional<TDataPacket> rows = TQueryHelp::GetByHash(digest.Hash);
    if (!rows) {
      LogLookupFailure(billDir, picture);
      return false;
    }
    TPictureDataSet stored(std::move(*rows));
    if (stored.RecordCount() == 0) {
      // The row went away since it was counted: the picture is new after all.
      stored.Append(NewPictureRow(baseDir, picture, parsed, digest));
    } else {
      PictureRecord row = stored.Row(0);
      WritePictureValues(row, baseDir, picture, parsed, digest);
      stored.Edit(0, std::move(row));
    }
    if (!SavePending(billDir, working, &stored)) return false;
  }
  return SavePending(billDir, working, nullptr);
}

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && SameTextAscii(name.substr(name.size() - suffix.size()), suffix);
}

// One bill's move into the archive, file by file. The incoming tree is walked as it is
// now: what the recording did not take stays, and so does every upload part.
class TBillMove {
 public:
  TBillMove(const TRecorded& recorded, const TFilingOptions& options) : FRecorded(recorded), FOptions(options) {}

  // Makes dir and its missing parents (on the first move into it), noting which were
  // made; raises std::filesystem::filesystem_error.
  void MakeDirectories(const fs::path& dir) {
    if (FKnown.contains(dir)) return;
    std::vector<fs::path> missing;
    for (fs::path level = dir; !level.empty() && !fs::exists(fs::symlink_status(level)); level = level.parent_path()) {
      missing.push_back(level);
      if (level == level.parent_path()) break;
    }
    fs::create_directories(dir);
    FCreated.insert(missing.begin(), missing.end());
    FKnown.insert(dir);
  }

  // incomingText: incoming in the spelling of CollectFiles, which keys FRecorded.
  void Walk(const fs::path& incoming, const std::string& incomingText, const fs::path& archive, bool insideTmp) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
      Fail(incomingText, "读取目录失败:" + incomingText + ", " + ec.message());
      return;
    }
    for (const fs::directory_entry& entry : entries) {
      const std::string name = Utf8FromPath(entry.path().filename());
      const std::string full = incomingText + kNativeSeparator + name;
      std::error_code statusError;
      const fs::file_status status = entry.symlink_status(statusError);
      if (statusError) continue;
      if (status.type() == fs::file_type::directory) {
        Walk(entry.path(), full, archive / entry.path().filename(), insideTmp || name.starts_with("tmp-"));
        fs::remove(entry.path(), statusError);  // only when it is empty now
        continue;
      }
      if (EndsWithNoCase(name, ".temp")) continue;
      // The pictures are what CollectFiles lists; a link to a directory is not one.
      const bool picture = !insideTmp && EndsWithNoCase(name, ".jpg") && !entry.is_directory(statusError);
      if (!picture) {
        MoveFile(entry.path(), full, archive / entry.path().filename(), nullptr);
        continue;
      }
      const auto recorded = FRecorded.find(full);
      // Not recorded (arrived since, or cannot be taken), or replaced since it was
      // hashed: its row would not describe it.
      if (recorded == FRecorded.end() || FileIdentityOf(entry.path()) != recorded->second) continue;
      MoveFile(entry.path(), full, archive / entry.path().filename(), &recorded->second);
    }
  }

  // Flushes every archive directory that gained entries, and the parent of every one
  // that was made. False after reporting.
  bool Flush() {
    std::set<fs::path> directories = FTouched;
    for (const fs::path& made : FCreated) directories.insert(made.parent_path());
    for (const fs::path& dir : directories) {
      if (const std::error_code ec = FlushDirectory(dir)) {
        const std::string text = Utf8FromPath(dir);
        Report(FOptions, text, "同步目录失败:" + text + ", " + ec.message());
        return false;
      }
    }
    return true;
  }

  bool Moved() const { return FMoved; }
  bool Failed() const { return FFailed; }

 private:
  void Fail(const std::string& key, const std::string& text) {
    Report(FOptions, key, text);
    FFailed = true;
  }

  // expected: a picture's identity when hashed, checked again once it has moved.
  void MoveFile(const fs::path& from, const std::string& fromText, const fs::path& to, const TFileIdentity* expected) {
    // An archive directory that cannot be made stops the bill's move (it raises).
    MakeDirectories(to.parent_path());
    std::error_code ec;
    fs::rename(from, to, ec);
    bool copied = false;
    if (ec == std::errc::cross_device_link) {
      // The archive is another file system: a copy, flushed when asked, then the remove.
      ec.clear();
      copied = fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (copied && FOptions.Sync) ec = FlushFileData(to);
      if (!ec) fs::remove(from, ec);
    }
    if (ec) {
      Fail(fromText, "移动文件失败:" + fromText + ", " + ec.message());
      return;
    }
    FTouched.insert(to.parent_path());
    FMoved = true;
    if (expected) ++MaintenanceCounters().PicturesFiled;
    if (expected && !copied && FileIdentityOf(to) != *expected) {
      // An upload replaced the picture between the look and the rename: what came has
      // no row yet, so it goes back for the next pass (unless a newer one is there).
      fs::create_hard_link(to, from, ec);
      if (!ec) fs::remove(to, ec);
      if (!ec) --MaintenanceCounters().PicturesFiled;
      if (ec) Fail(fromText, "移动文件失败:" + fromText + ", " + ec.message());
    }
  }

  const TRecorded& FRecorded;
  const TFilingOptions& FOptions;
  std::set<fs::path> FTouched;  // archive directories that gained entries
  std::set<fs::path> FCreated;  // archive directories made
  std::set<fs::path> FKnown;    // archive directories known to exist
  bool FMoved = false;
  bool FFailed = false;
};

void FileIntoArchive(const std::string& baseDir, const std::string& billDir, const TRecorded& recorded,
                     const TFilingOptions& options) {
  const fs::path base = PathFromUtf8(baseDir);
  const fs::path bill = PathFromUtf8(billDir);
  const fs::path relative = bill.lexically_relative(base);
  const std::string rel = Utf8FromPath(relative);
  try {
    TBillMove move(recorded, options);
    fs::path target = base / "uploaded";
    if (relative.begin() != relative.end()) target /= *relative.begin();
    const fs::path archiveBill = target / bill.filename();
    std::error_code ec;
    const fs::file_status archiveStatus = fs::symlink_status(archiveBill, ec);
    if (fs::exists(archiveStatus) && archiveStatus.type() != fs::file_type::directory) {
      Report(options, billDir, "处理单子失败:" + rel);
      ++MaintenanceCounters().FilingErrors;
      return;
    }
    move.Walk(bill, billDir, archiveBill, false);
    // The incoming directory goes only once nothing is left in it; an upload that makes
    // it again meanwhile is a later pass's work.
    const bool removed = fs::remove(bill, ec);
    if (removed && !move.Moved()) move.MakeDirectories(archiveBill);  // a bill with nothing in it, filed as such
    if (!removed && !move.Moved()) {
      if (move.Failed()) {
        Report(options, billDir, "处理单子失败:" + rel);
        ++MaintenanceCounters().FilingErrors;
      }
      return;
    }
    if (options.Sync && !move.Flush()) {
      ++MaintenanceCounters().FilingErrors;
      return;
    }
    logMessage("处理单子成功:" + rel);
    ++MaintenanceCounters().BillsFiled;
  } catch (const std::exception& e) {
    Report(options, billDir, std::string("移动目录出现异常:") + e.what());
    ++MaintenanceCounters().FilingErrors;
  }
}

}  // namespace

void FileBatch(const std::string& baseDir, const std::string& billDir, TBillDigests* ahead,
               const TFilingOptions& options) {
  TRecorded recorded;
  try {
    if (!RecordPictures(baseDir, billDir, ahead, options, recorded)) {
      ++MaintenanceCounters().FilingErrors;
      return;
    }
  } catch (const std::exception& e) {
    logMessage("处理单子出现异常:" + billDir + ", " + e.what());
    ++MaintenanceCounters().FilingErrors;
    return;
  }
  FileIntoArchive(baseDir, billDir, recorded, options);
}

}  // namespace picserver
