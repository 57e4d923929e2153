#include "client/picctl_upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "client/exif_time.h"
#include "client/names.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "platform/terminal.h"

namespace picserver::client {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Bytes(double n) {
  if (n < 1024) return fmt::format("{:.0f} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", n / 1024);
  if (n < 1024.0 * 1024 * 1024) return fmt::format("{:.1f} MiB", n / (1024 * 1024));
  return fmt::format("{:.2f} GiB", n / (1024.0 * 1024 * 1024));
}

std::string Duration(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

using TStampTime = std::chrono::system_clock::time_point;

// Stamps tried after a taken one: a millisecond apart, as far as a camera's burst.
constexpr int kStampTries = 1000;

// The time a file's --stamp names: the camera's capture time where the picture has one
// (a copy or a card reader changes the modification time, never the EXIF), else its
// modification time; a refusal when neither can be read.
std::optional<TStampTime> StampOf(const fs::path& aFile, std::vector<TRefusal>& oRefusals) {
  if (const auto taken = ExifCaptureTimeOfFile(aFile)) {
    // The camera's wall-clock time, which StampName turns back into the same local time.
    std::tm local{};
    local.tm_year = taken->Year - 1900;
    local.tm_mon = taken->Month - 1;
    local.tm_mday = taken->Day;
    local.tm_hour = taken->Hour;
    local.tm_min = taken->Minute;
    local.tm_sec = taken->Second;
    local.tm_isdst = -1;
    if (const std::time_t seconds = std::mktime(&local); seconds != static_cast<std::time_t>(-1))
      return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(taken->Millisecond);
  }
  std::error_code ec;
  const auto modified = fs::last_write_time(aFile, ec);
  if (ec) {
    oRefusals.push_back({aFile, "cannot read its modification time: " + ec.message()});
    return std::nullopt;
  }
  return std::chrono::time_point_cast<TStampTime::duration>(std::chrono::file_clock::to_sys(modified));
}

// What a picture's first bytes look like; empty when they are one of the usual kinds.
std::string NotAPictureWarning(std::span<const std::uint8_t> aHead) {
  if (aHead.empty()) return "it is empty";
  const std::string_view bytes(reinterpret_cast<const char*>(aHead.data()), std::min<std::size_t>(aHead.size(), 12));
  for (std::string_view magic :
       {std::string_view("\xFF\xD8\xFF"), std::string_view("\x89PNG"), std::string_view("GIF8"), std::string_view("BM"),
        std::string_view("II*\0", 4), std::string_view("MM\0*", 4)})
    if (bytes.starts_with(magic)) return {};
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return {};
  return "it does not begin like a picture (JPEG, PNG, GIF, BMP, TIFF, WebP)";
}

// Adds a job, or a refusal when the names would not be filed or the target name is
// already taken by an earlier file of the run. A stamped name that is taken moves on to
// the next free millisecond, which is still a stamp of the same moment to the eye.
void Plan(const fs::path& aLocal, const std::string& aCatalog, std::string aName,
          const std::optional<TStampTime>& aStamp, std::vector<TUploadJob>& oJobs, std::vector<TRefusal>& oRefusals,
          std::map<std::string, fs::path>& pvTaken) {
  if (auto problem = PictureNameProblem(aName)) {
    oRefusals.push_back({aLocal, *problem});
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(aLocal, ec);
  if (ec) {
    oRefusals.push_back({aLocal, "cannot read it: " + ec.message()});
    return;
  }
  std::optional<TStampTime> stamp = aStamp;
  for (int tries = 0; pvTaken.contains(aCatalog + '\\' + aName); ++tries) {
    if (!stamp || tries >= kStampTries) {
      const auto& earlier = pvTaken.at(aCatalog + '\\' + aName);
      oRefusals.push_back({aLocal, fmt::format("it would be stored as {}\\{} like {}; use --name or --stamp", aCatalog,
                                               aName, Utf8FromPath(earlier))});
      return;
    }
    *stamp += std::chrono::milliseconds(1);
    aName = StampName(*stamp);
  }
  pvTaken.emplace(aCatalog + '\\' + aName, aLocal);
  // The other kinds are told of by the first block's look (TWorker::SendOne), which
  // spares the walk a read of every file.
  if (size == 0)
    std::fprintf(stderr, "warning: %s: %s; sending it all the same\n", Utf8FromPath(aLocal).c_str(),
                 NotAPictureWarning({}).c_str());
  oJobs.push_back({aLocal, aCatalog, aName, size, stamp});
}

// The progress display and the per-file lines; every write to standard error goes
// through here, under one lock, so that lines never cut through the bar.
class TReporter {
 public:
  TReporter(const std::vector<TUploadJob>& aJobs, bool aQuiet)
      : FQuiet(aQuiet), FBar(!aQuiet && StandardErrorIsTerminal()) {
    FTotalFiles = static_cast<int>(aJobs.size());
    for (const auto& job : aJobs) FTotalBytes += job.Size;
    if (FBar) FPainter = std::thread([this] { Paint(); });
  }
  ~TReporter() { Finish(); }

  void Finish() {
    {
      TMutexLock lock(FLock);
      if (FFinished) return;
      FFinished = true;
    }
    FWake.NotifyAll();
    if (FPainter.joinable()) FPainter.join();
    if (FBar) {
      TMutexLock lock(FLock);
      DrawBar();
      std::fputc('\n', stderr);
    }
  }

  void Bytes(std::int64_t aDelta) { FBytes += aDelta; }

  void Done(const TUploadJob& job, std::string_view aWhat) {
    TMutexLock lock(FLock);
    ++FFiles;
    if (!FQuiet && !FBar)
      std::fprintf(stderr, "%s %s\\%s (%s)\n", std::string(aWhat).c_str(), job.Catalog.c_str(), job.Name.c_str(),
                   Utf8FromPath(job.Local).c_str());
  }

  // Failures and refusals are shown also with --quiet; they may hold the server's texts.
  void Problem(std::string_view aLine) {
    TMutexLock lock(FLock);
    if (FBar) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", EscapeControls(aLine).c_str());
    if (FBar) DrawBar();
  }
  void Failed() {
    TMutexLock lock(FLock);
    ++FFiles;
  }

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - FStarted).count(); }
  std::uint64_t BytesSent() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, FBytes.load())); }

 private:
  void Paint() {
    TMutexLock lock(FLock);
    while (!FFinished) {
      DrawBar();
      FWake.WaitFor(lock, std::chrono::milliseconds(200));
    }
  }

  void DrawBar() REQUIRES(FLock) {
    const double elapsed = Elapsed();
    const double done = static_cast<double>(BytesSent());
    const double rate = elapsed > 0 ? done / elapsed : 0;
    const double fraction = FTotalBytes > 0 ? std::min(1.0, done / static_cast<double>(FTotalBytes))
                                            : (FTotalFiles > 0 ? double(FFiles) / FTotalFiles : 1.0);
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '-');
    const std::string left = rate > 0 && done < static_cast<double>(FTotalBytes)
                                 ? Duration((static_cast<double>(FTotalBytes) - done) / rate)
                                 : std::string("0:00");
    std::fprintf(stderr, "\r\033[K[%s] %d/%d files  %s/%s  %s/s  %s left", bar.c_str(), FFiles, FTotalFiles,
                 picserver::client::Bytes(done).c_str(),
                 picserver::client::Bytes(static_cast<double>(FTotalBytes)).c_str(),
                 picserver::client::Bytes(rate).c_str(), left.c_str());
    std::fflush(stderr);
  }

  const bool FQuiet;
  const bool FBar;
  const Clock::time_point FStarted = Clock::now();
  int FTotalFiles = 0;
  std::uint64_t FTotalBytes = 0;
  std::atomic<std::int64_t> FBytes{0};
  TMutex FLock;
  TCondition FWake;
  int FFiles GUARDED_BY(FLock) = 0;
  bool FFinished GUARDED_BY(FLock) = false;
  std::thread FPainter;
};

enum class TOutcome { Uploaded, Skipped, Failed, Unreachable };

// Files a worker takes at a time: their skip checks travel together, one round trip
// for the lot instead of one per file.
constexpr std::size_t kBatch = 8;

// One connection's share of the run.
class TWorker {
 public:
  TWorker(const TUploadSettings& aSettings, TReporter& aReporter) : FSettings(aSettings), FReporter(aReporter) {}

  // Why the last batch was Unreachable.
  const std::string& Unreachable() const { return FUnreachable; }

  // One outcome per job. Unreachable: no connection could be made, so nothing of the
  // batch was tried.
  std::vector<TOutcome> Send(std::span<const TUploadJob> aJobs) {
    std::vector<TOutcome> outcomes(aJobs.size(), TOutcome::Unreachable);
    if (!FClient || !FClient->Connected()) {
      try {
        FClient.emplace(FSettings.Connect);
      } catch (const EClientError& e) {
        FUnreachable = e.what();
        return outcomes;
      }
    }
    std::vector<TUploadClient::TInfoReply> infos;
    try {
      if (!FSettings.Force) infos = Look(aJobs);
    } catch (const std::exception& e) {
      for (std::size_t i = 0; i < aJobs.size(); ++i) outcomes[i] = Failed(aJobs[i], e.what());
      return outcomes;
    }
    for (std::size_t i = 0; i < aJobs.size(); ++i) {
      if (!FClient->Connected()) {
        // A connection that broke in the last file: a new one for the rest.
        try {
          FClient.emplace(FSettings.Connect);
        } catch (const EClientError& e) {
          FUnreachable = e.what();
          return outcomes;
        }
      }
      outcomes[i] = infos.empty() ? SendOne(aJobs[i], nullptr) : SendOne(aJobs[i], &infos[2 * i]);
    }
    return outcomes;
  }

 private:
  // Where each job's name may already be on the server: still waiting in its bill
  // directory, or filed by the scanner into the archive; two infos per job.
  std::vector<TUploadClient::TInfoReply> Look(std::span<const TUploadJob> aJobs) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& job : aJobs) {
      names.emplace_back(job.Catalog, job.Name);
      names.emplace_back(Archived(job), job.Name);
    }
    return FClient->InfoMany(names);
  }

  static std::string Archived(const TUploadJob& job) { return "uploaded\\" + job.Catalog; }

  TOutcome Failed(const TUploadJob& job, const std::string& aReason) {
    FReporter.Failed();
    FReporter.Problem(fmt::format("failed {}\\{} ({}): {}", job.Catalog, job.Name, Utf8FromPath(job.Local), aReason));
    return TOutcome::Failed;
  }

  // Whether the job's name is held on the server, waiting or filed.
  static bool Held(const TUploadClient::TInfoReply* pvLooked) {
    return (pvLooked[0].Error.empty() && pvLooked[0].Info.Exists) ||
           (pvLooked[1].Error.empty() && pvLooked[1].Info.Exists);
  }

  // pvLooked: the job's two infos, or nullptr with --force.
  TOutcome SendOne(const TUploadJob& aJob, const TUploadClient::TInfoReply* pvLooked) {
    TUploadJob job = aJob;
    try {
      if (pvLooked) {
        if (!pvLooked[0].Error.empty()) return Failed(job, "the server says: " + pvLooked[0].Error);
        if (Stored(job, pvLooked)) {
          FReporter.Bytes(static_cast<std::int64_t>(job.Size));
          FReporter.Done(job, "skipped, already stored:");
          return TOutcome::Skipped;
        }
        // Another file's content under this name: filing this one would replace it.
        if (Held(pvLooked) && job.Stamp) {
          if (!NextFreeStamp(job)) return Failed(job, "no free stamp within a second of its time");
        } else if (Held(pvLooked) && !FSettings.Replace) {
          return Failed(job, "the server holds other content under this name; nothing sent (--replace replaces it)");
        } else if (pvLooked[0].Error.empty() && pvLooked[0].Info.Exists) {
          // --replace of a file still waiting in its bill: an upload never renames over one.
          FClient->Delete(job.Catalog, job.Name, "");
        }
      }
      TUploadOptions options = FSettings.Upload;
      std::uint64_t reported = 0;
      options.Progress = [&](std::uint64_t taken) {
        FReporter.Bytes(static_cast<std::int64_t>(taken - reported));
        reported = taken;
      };
      options.RateLimit = FSettings.RateLimit;
      options.FirstBlock = [&](std::span<const std::uint8_t> head) {
        if (const std::string warning = NotAPictureWarning(head); !warning.empty())
          FReporter.Problem(fmt::format("warning: {}: {}; sending it all the same", Utf8FromPath(job.Local), warning));
      };
      TUploadResult result;
      try {
        result = FClient->Upload(job.Local, job.Catalog, job.Name, options);
      } catch (...) {
        FReporter.Bytes(-static_cast<std::int64_t>(reported));
        throw;
      }
      FReporter.Done(job, "uploaded");
      if (!result.Sha1.empty()) NoteOtherBills(job, result.Sha1);
      return TOutcome::Uploaded;
    } catch (const EVerifyError& e) {
      // The name held nothing of anyone else's (or --replace was given): the differing
      // copy is this run's own, and left there it would be filed as this picture and
      // make a re-run take the name for other content.
      try {
        FClient->Delete(job.Catalog, job.Name, "");
        return Failed(job, std::string(e.what()) + " (the differing copy was removed from its bill)");
      } catch (const std::exception&) {
        return Failed(job, e.what());
      }
    } catch (const EServerError& e) {
      return Failed(job, std::string("the server says: ") + e.what());
    } catch (const std::exception& e) {
      return Failed(job, e.what());
    }
  }

  // The catalogue keeps one row per content, in its latest bill: content that another bill
  // lists leaves that bill when this one is filed, which surprises whoever did not know.
  // A courtesy: a browsing port that cannot be asked changes nothing.
  void NoteOtherBills(const TUploadJob& job, const std::string& aSha1) {
    if (!FSettings.Browse || FSettings.Quiet) return;
    std::vector<TPictureRow> rows;
    try {
      rows = PictureRows(*FSettings.Browse, aSha1);
    } catch (const std::exception&) {
      return;
    }
    const std::size_t split = job.Catalog.find('\\');
    const std::string bill = split == std::string::npos ? job.Catalog : job.Catalog.substr(split + 1);
    for (const TPictureRow& row : rows) {
      std::string baseDir = Trim(row.BaseDir);
      while (!baseDir.empty() && baseDir.back() == '\\') baseDir.pop_back();
      if (SameTextAscii(baseDir, job.Catalog)) continue;
      FReporter.Problem(
          fmt::format("note: {}\\{}: already catalogued in bill {}-{} ({}-{}); filing this moves it to {} "
                      "(unless the server keeps a row per bill, [Server] RowPerBill=1)",
                      job.Catalog, job.Name, row.Action, row.KeyId, row.ShopId, row.UserId, bill));
    }
  }

  // Moves a stamped job on to the first later millisecond whose name is free on the server.
  bool NextFreeStamp(TUploadJob& pvJob) {
    for (int tries = 0; tries < kStampTries; ++tries) {
      *pvJob.Stamp += std::chrono::milliseconds(1);
      pvJob.Name = StampName(*pvJob.Stamp);
      const auto looked = FClient->InfoMany({{pvJob.Catalog, pvJob.Name}, {Archived(pvJob), pvJob.Name}});
      if (!looked[0].Error.empty()) throw EServerError(looked[0].Error);
      if (!Held(looked.data())) return true;
    }
    return false;
  }

  // Whether one of the looked-at names holds the same content. Only a size that matches
  // costs a digest on both sides.
  bool Stored(const TUploadJob& job, const TUploadClient::TInfoReply* pvLooked) {
    std::optional<std::string> local;
    for (int i = 0; i < 2; ++i) {
      const TFileInfo& info = pvLooked[i].Info;
      if (!pvLooked[i].Error.empty() || !info.Exists || info.Size != job.Size) continue;
      if (!local) local = LocalFileSha1(job.Local);
      const TFileInfo stored = FClient->Info(i == 0 ? job.Catalog : Archived(job), job.Name, true);
      if (stored.Exists && stored.Sha1 == *local) return true;
    }
    return false;
  }

  const TUploadSettings& FSettings;
  TReporter& FReporter;
  std::optional<TUploadClient> FClient;
  std::string FUnreachable;
};

}  // namespace

void PlanFiles(const std::vector<fs::path>& aFiles, const std::string& aCatalog, const std::string& aName, bool aStamp,
               std::vector<TUploadJob>& oJobs, std::vector<TRefusal>& oRefusals) {
  std::map<std::string, fs::path> taken;
  for (const auto& file : aFiles) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      oRefusals.push_back({file, "not a regular file"});
      continue;
    }
    std::optional<TStampTime> stamp;
    if (aStamp && !(stamp = StampOf(file, oRefusals))) continue;
    const std::string name = stamp ? StampName(*stamp) : !aName.empty() ? aName : Utf8FromPath(file.filename());
    Plan(file, aCatalog, name, stamp, oJobs, oRefusals, taken);
  }
}

void PlanTree(const fs::path& aDir, bool aStamp, std::vector<TUploadJob>& oJobs, std::vector<TRefusal>& oRefusals) {
  std::error_code ec;
  if (!fs::is_directory(aDir, ec)) {
    oRefusals.push_back({aDir, "not a directory"});
    return;
  }
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(aDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    if (it->is_regular_file(statusError)) files.push_back(it->path());
  }
  if (ec) oRefusals.push_back({aDir, "cannot list it: " + ec.message()});
  std::sort(files.begin(), files.end());
  std::map<std::string, fs::path> taken;
  for (const auto& file : files) {
    const fs::path relative = file.lexically_relative(aDir);
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(Utf8FromPath(part));
    if (parts.size() != 3) {
      oRefusals.push_back({file, parts.size() < 3
                                     ? std::string("not in a bill directory; pictures go in SHOP-USER/ACTION-KEY/")
                                     : std::string("lies below its bill directory; the scanner files only the "
                                                   "pictures directly in SHOP-USER/ACTION-KEY/")});
      continue;
    }
    if (auto problem = ShopUserProblem(parts[0])) {
      oRefusals.push_back({file, *problem});
      continue;
    }
    if (auto problem = BillProblem(parts[1])) {
      oRefusals.push_back({file, *problem});
      continue;
    }
    std::optional<TStampTime> stamp;
    if (aStamp && !(stamp = StampOf(file, oRefusals))) continue;
    Plan(file, Catalog(parts[0], parts[1]), stamp ? StampName(*stamp) : parts[2], stamp, oJobs, oRefusals, taken);
  }
}

TUploadSummary RunUploads(const std::vector<TUploadJob>& aJobs, const std::vector<TRefusal>& aRefusals,
                          const TUploadSettings& aSettings) {
  TUploadSummary summary;
  for (const auto& refusal : aRefusals)
    std::fprintf(stderr, "refused %s: %s\n", Utf8FromPath(refusal.Local).c_str(), refusal.Reason.c_str());
  summary.Refused = static_cast<int>(aRefusals.size());

  TReporter reporter(aJobs, aSettings.Quiet);
  TUploadSettings settings = aSettings;
  const int connections = std::clamp(aSettings.Connections, 1, std::max(1, static_cast<int>(aJobs.size())));
  if (settings.RateLimit > 0) settings.RateLimit = std::max<std::uint64_t>(1, settings.RateLimit / connections);
  // Batches small enough that every connection gets work to the end.
  const std::size_t batch =
      std::clamp<std::size_t>(aJobs.size() / (4 * static_cast<std::size_t>(connections)), 1, kBatch);
  std::atomic<std::size_t> next{0};
  std::atomic<int> uploaded{0}, skipped{0}, failed{0};
  // A server that cannot be reached any more ends the run: the rest would fail alike.
  std::atomic<bool> stopped{false};
  std::mutex stopLock;
  std::string stopReason;  // guarded by stopLock
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i)
      threads.emplace_back([&] {
        TWorker worker(settings, reporter);
        for (std::size_t j = next.fetch_add(batch); j < aJobs.size() && !stopped; j = next.fetch_add(batch)) {
          const auto jobs = std::span(aJobs).subspan(j, std::min(batch, aJobs.size() - j));
          for (const TOutcome outcome : worker.Send(jobs)) {
            switch (outcome) {
              case TOutcome::Uploaded:
                ++uploaded;
                break;
              case TOutcome::Skipped:
                ++skipped;
                break;
              case TOutcome::Failed:
                ++failed;
                break;
              case TOutcome::Unreachable: {
                std::lock_guard lock(stopLock);
                if (!stopped.exchange(true)) stopReason = worker.Unreachable();
                break;
              }
            }
          }
        }
      });
  }
  reporter.Finish();
  summary.Uploaded = uploaded;
  summary.Skipped = skipped;
  const int unsent = static_cast<int>(aJobs.size()) - uploaded - skipped - failed;
  summary.Failed = failed + unsent;
  if (unsent > 0)
    std::fprintf(stderr, "stopped: %s; %d files not sent (run the same command again to send them)\n",
                 EscapeControls(stopReason).c_str(), unsent);
  if (!aSettings.Quiet) {
    const double seconds = reporter.Elapsed();
    std::uint64_t bytes = 0;
    for (const auto& job : aJobs) bytes += job.Size;
    std::fprintf(stderr, "%d uploaded, %d skipped (already stored), %d failed, %d refused; %s in %.2f s (%s/s)\n",
                 summary.Uploaded, summary.Skipped, summary.Failed, summary.Refused,
                 Bytes(static_cast<double>(bytes)).c_str(), seconds,
                 Bytes(seconds > 0 ? static_cast<double>(reporter.BytesSent()) / seconds : 0).c_str());
  }
  return summary;
}

}  // namespace picserver::client
