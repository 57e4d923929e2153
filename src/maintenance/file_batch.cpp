#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <memory>
#include <optional>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/text.h"
#include "maintenance/bill_digests.h"
#include "maintenance/scan_steps.h"
#include "platform/dir_move.h"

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

TFileDigest FileSha1(const fs::path& file) {
  struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const std::string name = Utf8FromPath(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开文件:" + name);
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
  }
  if (in.bad()) throw std::runtime_error("读取文件失败:" + name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  out.Hash = HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
  return out;
}

namespace {

// The values a picture writes into its row, whether the row is new or stored.
void WritePictureValues(PictureRecord& row, const std::string& baseDir, const std::string& picture,
                        const TFileDigest& digest) {
  const TParsedName parsed = ParseFileName(baseDir, picture);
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

PictureRecord NewPictureRow(const std::string& baseDir, const std::string& picture, const TFileDigest& digest) {
  PictureRecord row;
  row.F_AUTOID = NewGuidText();
  row.F_Hash = digest.Hash;
  WritePictureValues(row, baseDir, picture, digest);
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

// Records the bill's pictures. False when the bill must stay in place (logged).
bool RecordPictures(const std::string& baseDir, const std::string& billDir, TBillDigests* ahead) {
  std::unique_ptr<TBillDigests> own;
  std::vector<std::string> pictures;
  if (ahead && ahead->BillDir() == billDir) {
    // Listed again now: pictures may have arrived since the digests were started.
    CollectFiles(billDir, ".jpg", pictures);
  } else {
    own = std::make_unique<TBillDigests>(billDir);
    ahead = own.get();
    pictures = own->Pictures();
  }
  std::optional<TDataPacket> structure = TQueryHelp::GetByHash("");
  if (!structure) throw std::runtime_error("无法读取图片表结构");
  TPictureDataSet working(std::move(*structure));

  for (const std::string& picture : pictures) {
    const TFileDigest digest = ahead->Digest(picture);
    const int count = TQueryHelp::GetCountByHash(digest.Hash);
    if (count < 0) {
      // Taking the picture for a new one would add a second row for content that may
      // well be catalogued.
      LogLookupFailure(billDir, picture);
      return false;
    }
    if (count == 0) {
      working.Append(NewPictureRow(baseDir, picture, digest));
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
      stored.Append(NewPictureRow(baseDir, picture, digest));
    } else {
      PictureRecord row = stored.Row(0);
      WritePictureValues(row, baseDir, picture, digest);
      stored.Edit(0, std::move(row));
    }
    if (!SavePending(billDir, working, &stored)) return false;
  }
  return SavePending(billDir, working, nullptr);
}

void FileIntoArchive(const std::string& baseDir, const std::string& billDir) {
  const fs::path base = PathFromUtf8(baseDir);
  const fs::path bill = PathFromUtf8(billDir);
  const fs::path relative = bill.lexically_relative(base);
  const std::string rel = Utf8FromPath(relative);
  try {
    fs::path target = base / "uploaded";
    if (relative.begin() != relative.end()) target /= *relative.begin();
    fs::create_directories(target);
    if (MoveDirInto(bill, target)) {
      logMessage("处理单子成功:" + rel);
    } else {
      logMessage("处理单子失败:" + rel);
    }
  } catch (const std::exception& e) {
    logMessage(std::string("移动目录出现异常:") + e.what());
  }
}

}  // namespace

void FileBatch(const std::string& baseDir, const std::string& billDir, TBillDigests* ahead) {
  try {
    if (!RecordPictures(baseDir, billDir, ahead)) return;
  } catch (const std::exception& e) {
    logMessage("处理单子出现异常:" + billDir + ", " + e.what());
    return;
  }
  FileIntoArchive(baseDir, billDir);
}

}  // namespace picserver
