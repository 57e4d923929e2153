#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/catalogue.h"
#include "catalogue/trash.h"
#include "common/audit.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/sha1.h"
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
  const std::string name = Utf8FromPath(file);
  const std::optional<TFileIdentity> before = FileIdentityOf(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开文件:" + name);
  std::error_code sizeError;
  if (const auto size = fs::file_size(file, sizeError); !sizeError && size > static_cast<std::uintmax_t>(maxSize))
    throw std::runtime_error("文件大小超出上限(" + std::to_string(maxSize) + " 字节):" + name);
  TSha1 sha1;
  constexpr std::size_t kPiece = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kPiece);
  TFileDigest out;
  while (in) {
    in.read(buffer.get(), kPiece);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    sha1.Update(buffer.get(), got);
    out.Size += got;
    // It grew past the limit while it was read.
    if (out.Size > static_cast<std::uint64_t>(maxSize))
      throw std::runtime_error("文件大小超出上限(" + std::to_string(maxSize) + " 字节):" + name);
  }
  if (in.bad()) throw std::runtime_error("读取文件失败:" + name);
  out.Hash = sha1.HexUpper();
  if (before && before == FileIdentityOf(file)) out.Identity = before;
  return out;
}

bool TReportedOnce::Due(const std::string& key, const std::string& text) {
  TEntry& entry = FEntries[key];
  const bool due = entry.Text != text;
  entry.Text = text;
  entry.Seen = true;
  return due;
}

void TReportedOnce::Report(const std::string& key, const std::string& text) {
  if (Due(key, text)) logMessage(text);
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

// The pictures whose rows a recording saved or gathered (full path as listed), each with
// the identity of the file that was hashed.
using TRecorded = std::unordered_map<std::string, TFileIdentity>;

// One bill of a batch, from its recording to its last log line.
struct TBill {
  std::string Dir;  // as listed
  TBillClaim Claim;
  // Its log lines, written once the bill is done with, so that the log reads bill by bill.
  std::vector<std::string> Lines;
  std::vector<std::string> After;  // lines that came after the bill was gathered
  bool Recorded = false;           // its rows are saved or gathered; its files may move
  TRecorded Pictures;
  std::unordered_map<std::string, std::string> Hashes;  // the digest of each of Pictures
  // New rows, and the removal of rows that name an archived file a picture replaces
  // with other content; saved with the batch.
  TDelta Rows;
  std::vector<std::string> RowPictures;  // the picture of each of Rows
  std::set<fs::path> Flushes;            // archive directories to flush before it is reported filed
  bool Filed = false;                    // moved; reported filed once its directories are flushed
};

void Report(const TFilingOptions& options, TBill& bill, const std::string& key, const std::string& text) {
  if (!options.Reports || options.Reports->Due(key, text)) bill.Lines.push_back(text);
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
void LogLookupFailure(TBill& bill, const std::string& picture) {
  bill.Lines.push_back("数据保存失败:" + bill.Dir);
  bill.Lines.push_back("查询图片记录失败:" + picture);
}

void LogSaveFailure(TBill& bill, int errorCount, const std::string& message) {
  bill.Lines.push_back("数据保存失败:" + bill.Dir);
  // A save whose changes matched no row carries no message; the count says what failed.
  bill.Lines.push_back(message.empty() ? "保存出错条数:" + std::to_string(errorCount) : message);
}

// Saves the delta in one transaction; under the bill's lock, fenced by it (a node that
// has lost the lock commits nothing). False after noting the failure in the bill.
bool SaveDelta(TBill& bill, const TDelta& delta) {
  if (delta.empty()) return true;
  int errorCount = 0;
  std::string message;
  if (bill.Claim.Lock)
    bill.Claim.Lock->Save(delta, errorCount, message);
  else
    TQueryHelp::Save(delta, errorCount, message);
  if (errorCount == 0) return true;
  LogSaveFailure(bill, errorCount, message);
  return false;
}

// Saves what both data sets hold pending, as one change packet. False after noting.
bool SavePending(TBill& bill, TPictureDataSet& working, TPictureDataSet& stored) {
  TDelta delta = working.Delta();
  TDelta more = stored.Delta();
  delta.insert(delta.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  if (!SaveDelta(bill, delta)) return false;
  working.MergeChangeLog();
  stored.MergeChangeLog();
  return true;
}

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
  std::vector<std::string> hashes;
  hashes.reserve(taken.size());
  for (const TTaken& one : taken) hashes.push_back(one.Digest.Hash);
  const std::optional<TDataPacket> rows = TQueryHelp::GetHashesIn(hashes);
  if (!rows) return false;
  for (const PictureRecord& row : rows->Rows) oHashes.insert(row.F_Hash);
  return true;
}

// The rows naming an archived file that a picture of the bill is to replace, whose
// content is another than the picture's, each with the index of its picture in taken:
// once the picture is filed over that file they would name bytes that are not theirs.
// Rows of content that the bill files too are left alone, as filing that picture
// re-points them. Asked only for pictures whose archived file is there. False when the
// catalogue could not be read (logged by the query).
bool ReplacedRows(const std::string& baseDir, const std::vector<TTaken>& taken,
                  std::vector<std::pair<std::size_t, PictureRecord>>& oRows) {
  std::unordered_set<std::string> filed;
  for (const TTaken& one : taken) filed.insert(one.Digest.Hash);
  const fs::path archive = PathFromUtf8(baseDir) / "uploaded";
  // Each archived picture's wire names (as its row would hold them), by file name.
  std::unordered_multimap<std::string, std::pair<std::size_t, std::string>> targets;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    PictureRecord row;
    WritePictureValues(row, baseDir, taken[i].Picture, taken[i].Parsed, taken[i].Digest);
    std::optional<fs::path> file = ConfinedJoin(archive, row.F_BaseDir + row.F_FullName);
    std::error_code ec;
    if (!file || fs::symlink_status(*file, ec).type() != fs::file_type::regular) continue;
    if (!targets.contains(row.F_FullName)) names.push_back(row.F_FullName);
    targets.emplace(row.F_FullName, std::make_pair(i, row.F_BaseDir));
  }
  std::unordered_set<std::string> seen;
  const std::optional<TDataPacket> rows = TQueryHelp::GetByFullNames(names);
  if (!rows) return false;
  for (const PictureRecord& row : rows->Rows) {
    if (filed.contains(row.F_Hash) || !seen.insert(row.F_AUTOID).second) continue;
    const auto [from, to] = targets.equal_range(row.F_FullName);
    for (auto it = from; it != to; ++it) {
      if (Trim(row.F_BaseDir) != Trim(it->second.second)) continue;
      oRows.emplace_back(it->second.first, row);
      break;
    }
  }
  return true;
}

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && SameTextAscii(name.substr(name.size() - suffix.size()), suffix);
}

// One bill's move into the archive, file by file. The incoming tree is walked as it is
// now: what the recording did not take stays, and so does every upload part.
class TBillMove {
 public:
  TBillMove(TBill& bill, const TFilingOptions& options, std::string baseDir)
      : FBill(bill), FOptions(options), FBaseDir(std::move(baseDir)) {}

  // Whether the move may go on: the bill's lock proven before the first rename and
  // again every kFenceEvery renames; once it cannot be, the move stops where it is.
  bool Fenced() {
    if (FStopped) return false;
    if (!FBill.Claim.Lock || FRenames++ % kFenceEvery != 0) return true;
    if (FBill.Claim.Lock->Confirm()) return true;
    FStopped = true;
    FFailed = true;
    return false;
  }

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
    for (const fs::path& made : missing) FBill.Flushes.insert(made.parent_path());
    FKnown.insert(dir);
  }

  // incomingText: incoming in the spelling of CollectFiles, which keys the recorded pictures.
  void Walk(const fs::path& incoming, const std::string& incomingText, const fs::path& archive, bool insideTmp) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
      Fail(incomingText, "读取目录失败:" + incomingText + ", " + ec.message());
      return;
    }
    for (const fs::directory_entry& entry : entries) {
      if (FStopped) return;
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
      const auto recorded = FBill.Pictures.find(full);
      // Not recorded (arrived since, or cannot be taken), or replaced since it was
      // hashed: its row would not describe it.
      if (recorded == FBill.Pictures.end() || FileIdentityOf(entry.path()) != recorded->second) continue;
      MoveFile(entry.path(), full, archive / entry.path().filename(), &recorded->second);
      if (FLastMoveFiled) {
        const auto hash = FBill.Hashes.find(full);
        TAuditEvent event(TAuditWho::Task("scanner"), FLastMoveReplaced ? "replace" : "file", FLastMoveName,
                          hash == FBill.Hashes.end() ? std::string() : hash->second);
        event.Trash = FLastMoveTrash;
        Audit(event);
      }
    }
  }

  bool Moved() const { return FMoved; }
  bool Failed() const { return FFailed; }
  bool Stopped() const { return FStopped; }

 private:
  void Fail(const std::string& key, const std::string& text) {
    Report(FOptions, FBill, key, text);
    FFailed = true;
  }

  // expected: a picture's identity when hashed, checked again once it has moved.
  void MoveFile(const fs::path& from, const std::string& fromText, const fs::path& to, const TFileIdentity* expected) {
    FLastMoveFiled = false;
    if (!Fenced()) return;
    // An archive directory that cannot be made stops the bill's move (it raises).
    MakeDirectories(to.parent_path());
    std::error_code ec;
    FLastMoveReplaced = fs::is_regular_file(fs::symlink_status(to, ec));
    // A recorded picture that replaces an archived one keeps the old one in the trash.
    TTrash trash(PathFromUtf8(FBaseDir), FOptions.TrashDays);
    const std::optional<TTrashEntry> kept = expected && FLastMoveReplaced ? trash.KeepReplaced(to) : std::nullopt;
    FLastMoveTrash = kept ? kept->Id : std::string();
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
      if (kept)
        fs::remove(PathFromUtf8(FBaseDir) / TTrash::kDirectory / PathFromUtf8(ReplaceAll(kept->Id, "\\", "/")), ec);
      Fail(fromText, "移动文件失败:" + fromText + ", " + ec.message());
      return;
    }
    if (kept) {
      // The replaced content's rows went with the bill's save (ReplacedRows): the trash
      // keeps them beside their file.
      std::vector<PictureRecord> rows;
      for (std::size_t i = 0; i < FBill.Rows.size() && i < FBill.RowPictures.size(); ++i)
        if (FBill.Rows[i].Kind == TChange::TKind::Delete && FBill.RowPictures[i] == fromText)
          rows.push_back(FBill.Rows[i].Old);
      trash.KeepReplacedRows(*kept, rows);
    }
    FBill.Flushes.insert(to.parent_path());
    FMoved = true;
    if (expected) ++MaintenanceCounters().PicturesFiled;
    if (expected && !copied && FileIdentityOf(to) != *expected) {
      // An upload replaced the picture between the look and the rename: what came has
      // no row yet, so it goes back for the next pass (unless a newer one is there).
      fs::create_hard_link(to, from, ec);
      if (!ec) fs::remove(to, ec);
      if (!ec) --MaintenanceCounters().PicturesFiled;
      if (ec) Fail(fromText, "移动文件失败:" + fromText + ", " + ec.message());
      return;
    }
    FLastMoveFiled = expected != nullptr;
    FLastMoveName = RelativeWireName(PathFromUtf8(FBaseDir), to);
  }

  // A bill of thousands of pictures proves its lock now and then while it moves; a
  // bill of a few dozen, once.
  static constexpr std::size_t kFenceEvery = 256;

  TBill& FBill;
  const TFilingOptions& FOptions;
  const std::string FBaseDir;
  std::set<fs::path> FKnown;  // archive directories known to exist
  // The last MoveFile: a recorded picture filed, whether it replaced an archived file,
  // and its name below the storage directory.
  bool FLastMoveFiled = false;
  bool FLastMoveReplaced = false;
  std::string FLastMoveName;
  std::size_t FRenames = 0;
  std::string FLastMoveTrash;  // the trash entry of the file it replaced, if kept
  bool FMoved = false;
  bool FFailed = false;
  bool FStopped = false;  // the lock could not be proven
};

// Flushes the directories on a few threads at once: a file system without a journal
// writes each directory out on its own, and the disk takes several writes at a time
// where one after the other would each wait their turn. The result of each, in order.
std::vector<std::error_code> FlushInParallel(const std::vector<fs::path>& dirs) {
  constexpr std::size_t kThreads = 8;
  std::vector<std::error_code> results(dirs.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < dirs.size(); i = next++) results[i] = FlushDirectory(dirs[i]);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < std::min(kThreads, dirs.size()); ++k) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers: this thread flushes the rest
      }
    }
    work();
  }
  return results;
}

// Moves a recorded bill's files into the archive; Filed when it is to be reported filed
// (once its directories are flushed).
void MoveIntoArchive(const std::string& baseDir, TBill& bill, const TFilingOptions& options) {
  const fs::path base = PathFromUtf8(baseDir);
  const fs::path incoming = PathFromUtf8(bill.Dir);
  const fs::path relative = incoming.lexically_relative(base);
  // Operators grep the filing lines for the bill as the Windows program wrote it.
  const std::string rel = RelativeWireName(base, incoming);
  try {
    TBillMove move(bill, options, baseDir);
    fs::path target = base / "uploaded";
    if (relative.begin() != relative.end()) target /= *relative.begin();
    const fs::path archiveBill = target / incoming.filename();
    std::error_code ec;
    const fs::file_status archiveStatus = fs::symlink_status(archiveBill, ec);
    if (fs::exists(archiveStatus) && archiveStatus.type() != fs::file_type::directory) {
      Report(options, bill, bill.Dir, "处理单子失败:" + rel);
      ++MaintenanceCounters().FilingErrors;
      return;
    }
    move.Walk(incoming, bill.Dir, archiveBill, false);
    if (move.Stopped()) {
      // The lock is lost (logged by the lock): another node may be filing the bill now,
      // and what is left of it is that node's, or the next pass's.
      Report(options, bill, bill.Dir, "处理单子失败:" + rel);
      ++MaintenanceCounters().FilingErrors;
      return;
    }
    // The incoming directory goes only once nothing is left in it; an upload that makes
    // it again meanwhile is a later pass's work.
    const bool removed = fs::remove(incoming, ec);
    if (removed && !move.Moved()) move.MakeDirectories(archiveBill);  // a bill with nothing in it, filed as such
    if (!removed && !move.Moved()) {
      if (move.Failed()) {
        Report(options, bill, bill.Dir, "处理单子失败:" + rel);
        ++MaintenanceCounters().FilingErrors;
      }
      return;
    }
    bill.Filed = true;
  } catch (const std::exception& e) {
    Report(options, bill, bill.Dir, std::string("移动目录出现异常:") + e.what());
    ++MaintenanceCounters().FilingErrors;
  }
}

}  // namespace

struct TFilingBatch::Impl {
  std::string FBaseDir;
  TFilingOptions FOptions;
  TBatchLimits FLimits;
  std::vector<TBill> FBills;
  std::unordered_set<std::string> FPendingHashes;  // digests of the gathered new rows
  std::size_t FPendingRows = 0;
  std::chrono::steady_clock::time_point FFirst;

  // Records the bill's pictures. False when the bill must stay in place (noted).
  // Pictures that cannot be taken (no stamp, unreadable) are reported and left out;
  // pictures written while hashed are left out silently, for the next pass.
  bool Record(TBill& bill, TBillDigests* ahead) {
    std::unique_ptr<TBillDigests> own;
    std::vector<std::string> pictures;
    if (ahead && ahead->BillDir() == bill.Dir) {
      // Listed again now: pictures may have arrived since the digests were started.
      CollectFiles(bill.Dir, ".jpg", pictures);
    } else {
      own = std::make_unique<TBillDigests>(bill.Dir, FOptions.MaxFileSize);
      ahead = own.get();
      pictures = own->Pictures();
    }
    std::optional<TDataPacket> structure = TQueryHelp::GetByHash("");
    if (!structure) throw std::runtime_error("无法读取图片表结构");
    TPictureDataSet working(std::move(*structure));

    std::vector<TTaken> taken;
    taken.reserve(pictures.size());
    bool pendingElsewhere = false;
    for (const std::string& picture : pictures) {
      TTaken one;
      one.Picture = picture;
      try {
        one.Parsed = ParseFileName(FBaseDir, picture);
        one.Digest = ahead->Digest(picture);
      } catch (const std::exception& e) {
        if (!IsGone(picture)) Report(FOptions, bill, picture, std::string("图片无法归档:") + e.what());
        continue;
      }
      if (!one.Digest.Identity) continue;
      pendingElsewhere = pendingElsewhere || FPendingHashes.contains(one.Digest.Hash);
      taken.push_back(std::move(one));
    }
    // Content that a gathered bill gives a row: that row is committed first, so that this
    // bill finds it as it would after that bill's filing.
    if (pendingElsewhere) Flush();
    // On a shared catalogue, the same content in a bill of another node: the filings of
    // one digest go one after the other, from the look-up to the commit, so that the
    // later one finds the earlier one's row and re-points it instead of adding a second.
    if (bill.Claim.Lock && !taken.empty()) {
      std::vector<std::string> hashes;
      hashes.reserve(taken.size());
      for (const TTaken& one : taken) hashes.push_back(one.Digest.Hash);
      if (!bill.Claim.Lock->LockDigests(hashes)) {
        bill.Lines.push_back("数据保存失败:" + bill.Dir);
        bill.Lines.push_back("图片内容加锁失败:" + taken.front().Picture);
        return false;
      }
    }
    std::unordered_set<std::string> catalogued;
    if (!taken.empty() && !CataloguedHashes(taken, catalogued)) {
      LogLookupFailure(bill, taken.front().Picture);
      return false;
    }
    std::vector<std::pair<std::size_t, PictureRecord>> replaced;
    if (!taken.empty() && !ReplacedRows(FBaseDir, taken, replaced)) {
      LogLookupFailure(bill, taken.front().Picture);
      return false;
    }

    std::unordered_set<std::string> appended;  // digests given a new row in this bill
    std::vector<std::string> unsaved;          // the pictures of working's pending rows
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
        LogLookupFailure(bill, picture);
        return false;
      }
      bill.Pictures.emplace(picture, *digest.Identity);
      bill.Hashes.emplace(picture, digest.Hash);
      if (count == 0) {
        working.Append(NewPictureRow(FBaseDir, picture, parsed, digest));
        appended.insert(digest.Hash);
        unsaved.push_back(picture);
        continue;
      }
      bill.Lines.push_back("文件在数据库中已存在:" + picture);
      bill.Lines.push_back("正在更新其数据");
      std::optional<TDataPacket> rows = TQueryHelp::GetByHash(digest.Hash);
      if (!rows) {
        LogLookupFailure(bill, picture);
        return false;
      }
      TPictureDataSet stored(std::move(*rows));
      if (stored.RecordCount() == 0) {
        // The row went away since it was counted: the picture is new after all.
        stored.Append(NewPictureRow(FBaseDir, picture, parsed, digest));
      } else {
        PictureRecord fresh = NewPictureRow(FBaseDir, picture, parsed, digest);
        if (const auto index = RowToRewrite(stored, fresh.F_BaseDir)) {
          PictureRecord row = stored.Row(*index);
          WritePictureValues(row, FBaseDir, picture, parsed, digest);
          stored.Edit(*index, std::move(row));
        } else {
          stored.Append(std::move(fresh));
        }
      }
      // Rows found in the catalogue are saved as they are met, as the next picture of
      // this content looks them up again.
      if (!SavePending(bill, working, stored)) return false;
      unsaved.clear();
    }
    bill.Rows = working.Delta();
    bill.RowPictures = std::move(unsaved);
    for (auto& [index, row] : replaced) {
      bill.Rows.push_back({TChange::TKind::Delete, std::move(row), {}});
      bill.RowPictures.push_back(taken[index].Picture);
    }
    return true;
  }

  // The row of the content's rows that this bill's filing rewrites: by default the first,
  // which moves to this bill; with a row per bill only this bill's own. Nothing when the
  // bill gets a row of its own.
  std::optional<std::size_t> RowToRewrite(const TPictureDataSet& stored, const std::string& baseDir) const {
    if (!FOptions.RowPerBill) return 0;
    for (std::size_t i = 0; i < stored.RecordCount(); ++i)
      if (SameTextAscii(Trim(stored.Row(i).F_BaseDir), Trim(baseDir))) return i;
    return std::nullopt;
  }

  // Leaves out of the commit the pictures written or replaced since they were hashed
  // (the batch gathered them for a while): their rows would describe no file. They
  // stay for the next pass.
  static void DropChanged(TBill& bill) {
    TDelta rows;
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < bill.Rows.size(); ++i) {
      const std::string& picture = bill.RowPictures[i];
      const auto recorded = bill.Pictures.find(picture);
      if (recorded != bill.Pictures.end() && FileIdentityOf(PathFromUtf8(picture)) != recorded->second) {
        bill.Pictures.erase(recorded);
        continue;
      }
      rows.push_back(std::move(bill.Rows[i]));
      pictures.push_back(picture);
    }
    bill.Rows = std::move(rows);
    bill.RowPictures = std::move(pictures);
  }

  // Saves the gathered new rows: in one transaction, or bill by bill when that fails,
  // so that one bill's failure leaves the others theirs.
  void Commit(std::vector<TBill>& bills) {
    std::size_t withRows = 0;
    bool fenced = false;  // a bill under a shared lock saves alone, fenced by it
    TDelta all;
    for (TBill& bill : bills) {
      if (bill.Recorded) DropChanged(bill);
      if (!bill.Recorded || bill.Rows.empty()) continue;
      ++withRows;
      fenced = fenced || (bill.Claim.Lock && bill.Claim.Lock->Shared());
      all.insert(all.end(), bill.Rows.begin(), bill.Rows.end());
    }
    if (withRows > 1 && !fenced) {
      int errorCount = 0;
      std::string message;
      TQueryHelp::Save(all, errorCount, message);
      if (errorCount == 0) return;
    }
    for (TBill& bill : bills) {
      if (bill.Recorded && !SaveDelta(bill, bill.Rows)) {
        bill.Recorded = false;
        ++MaintenanceCounters().FilingErrors;
      }
    }
  }

  // Flushes the directories the filed bills' renames touched, each once; a bill whose
  // directories could not all be flushed is not reported filed.
  void FlushDirectories(std::vector<TBill>& bills) {
    std::set<fs::path> unique;
    for (const TBill& bill : bills) {
      if (bill.Filed) unique.insert(bill.Flushes.begin(), bill.Flushes.end());
    }
    const std::vector<fs::path> all(unique.begin(), unique.end());
    const std::vector<std::error_code> results = FlushInParallel(all);
    std::map<fs::path, std::string> failed;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (results[i]) failed.emplace(all[i], results[i].message());
    }
    if (failed.empty()) return;
    for (TBill& bill : bills) {
      if (!bill.Filed) continue;
      for (const fs::path& dir : bill.Flushes) {
        const auto it = failed.find(dir);
        if (it == failed.end()) continue;
        if (!it->second.empty()) {
          const std::string text = Utf8FromPath(dir);
          Report(FOptions, bill, text, "同步目录失败:" + text + ", " + it->second);
          it->second.clear();  // reported with the first bill that needed it
        }
        bill.Filed = false;
      }
      if (!bill.Filed) ++MaintenanceCounters().FilingErrors;
    }
  }

  void ReportReplaced(TBill& bill) {
    for (const TChange& change : bill.Rows) {
      if (change.Kind != TChange::TKind::Delete) continue;
      const PictureRecord& row = change.Old;
      bill.Lines.push_back("归档文件被替换,删除原内容的记录:" + row.F_BaseDir + row.F_FullName + " " + row.F_Hash);
      if (FOptions.ContentGone) FOptions.ContentGone(row.F_Hash);
    }
  }

  void Flush() {
    std::vector<TBill> bills = std::move(FBills);
    FBills.clear();
    FPendingHashes.clear();
    FPendingRows = 0;
    if (bills.empty()) return;
    Commit(bills);
    for (TBill& bill : bills) {
      if (bill.Recorded) MoveIntoArchive(FBaseDir, bill, FOptions);
    }
    if (FOptions.Sync) FlushDirectories(bills);
    const fs::path base = PathFromUtf8(FBaseDir);
    for (TBill& bill : bills) {
      // The rows of replaced content are gone once the bill's rows are saved, whether
      // or not its files have all moved yet (those that did not are moved next pass).
      if (bill.Recorded) ReportReplaced(bill);
      if (bill.Filed) {
        bill.Lines.push_back("处理单子成功:" + RelativeWireName(base, PathFromUtf8(bill.Dir)));
        ++MaintenanceCounters().BillsFiled;
      }
      for (const std::string& line : bill.Lines) logMessage(line);
      if (!bill.Claim.Closing.empty()) logMessage(bill.Claim.Closing);
      for (const std::string& line : bill.After) logMessage(line);
      bill.Claim.Lock.reset();
    }
  }

  void Add(const std::string& billDir, TBillDigests* ahead, TBillClaim claim) {
    TBill bill;
    bill.Dir = billDir;
    bill.Claim = std::move(claim);
    // Written out before the filing begins rather than with the bill's other lines once
    // it ends: a node killed while it files the bill leaves the line that says it held
    // the bill, and the line's time is when it began.
    if (!bill.Claim.Opening.empty()) {
      logMessage(bill.Claim.Opening);
      TSafeLogger::Instance().Flush();
    }
    try {
      bill.Recorded = Record(bill, ahead);
    } catch (const std::exception& e) {
      bill.Lines.push_back("处理单子出现异常:" + billDir + ", " + e.what());
      bill.Recorded = false;
    }
    if (!bill.Recorded) {
      ++MaintenanceCounters().FilingErrors;
      bill.Rows.clear();
    }
    for (const TChange& row : bill.Rows)
      if (row.Kind == TChange::TKind::Insert) FPendingHashes.insert(row.New.F_Hash);
    FPendingRows += bill.Rows.size();
    const bool shared = bill.Claim.Lock && bill.Claim.Lock->Shared();
    if (FBills.empty()) FFirst = std::chrono::steady_clock::now();
    FBills.push_back(std::move(bill));
    if (shared || FBills.size() >= FLimits.Bills || FPendingRows >= FLimits.Rows ||
        std::chrono::steady_clock::now() - FFirst >= FLimits.Age) {
      Flush();
    }
  }
};

TFilingBatch::TFilingBatch(std::string baseDir, TFilingOptions options, TBatchLimits limits)
    : FImpl(std::make_unique<Impl>()) {
  FImpl->FBaseDir = std::move(baseDir);
  FImpl->FOptions = options;
  FImpl->FLimits = limits;
}

TFilingBatch::~TFilingBatch() {
  try {
    FImpl->Flush();
  } catch (const std::exception& e) {
    logMessage(std::string("处理单子出现异常:") + e.what());
  }
}

void TFilingBatch::Add(const std::string& billDir, TBillDigests* ahead, TBillClaim claim) {
  FImpl->Add(billDir, ahead, std::move(claim));
}

void TFilingBatch::Log(const std::string& text) {
  if (FImpl->FBills.empty()) {
    logMessage(text);
  } else {
    FImpl->FBills.back().After.push_back(text);
  }
}

void TFilingBatch::Flush() { FImpl->Flush(); }

void FileBatch(const std::string& baseDir, const std::string& billDir, TBillDigests* ahead,
               const TFilingOptions& options) {
  TFilingBatch batch(baseDir, options);
  batch.Add(billDir, ahead);
}

}  // namespace picserver
