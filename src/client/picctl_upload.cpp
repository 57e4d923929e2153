#include "client/picctl_upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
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

// Binary units, so 1536 gives "1.5 KiB". It takes a double because it also formats rates.
std::string Bytes(double n) {
  if (n < 1024) return fmt::format("{:.0f} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", n / 1024);
  if (n < 1024.0 * 1024 * 1024) return fmt::format("{:.1f} MiB", n / (1024 * 1024));
  return fmt::format("{:.2f} GiB", n / (1024.0 * 1024 * 1024));
}

// Rounds to whole seconds before splitting, so that the parts carry properly: 59.6 gives 1:00, and
// 3725.4 gives 1:02:05.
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
std::optional<TStampTime> StampOf(const fs::path& aFile, TPlanSink& oSink) {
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
    oSink.Refusal({aFile, "cannot read its modification time: " + ec.message()});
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
          const std::optional<TStampTime>& aStamp, TPlanSink& oSink, std::map<std::string, fs::path>& pvTaken) {
  if (auto problem = PictureNameProblem(aName)) {
    oSink.Refusal({aLocal, *problem});
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(aLocal, ec);
  if (ec) {
    oSink.Refusal({aLocal, "cannot read it: " + ec.message()});
    return;
  }
  std::optional<TStampTime> stamp = aStamp;
  for (int tries = 0; pvTaken.contains(aCatalog + '\\' + aName); ++tries) {
    if (!stamp || tries >= kStampTries) {
      const auto& earlier = pvTaken.at(aCatalog + '\\' + aName);
      oSink.Refusal({aLocal, fmt::format("it would be stored as {}\\{} like {}; use --name or --stamp", aCatalog, aName,
                                         Utf8FromPath(earlier))});
      return;
    }
    *stamp += std::chrono::milliseconds(1);
    aName = StampName(*stamp);
  }
  pvTaken.emplace(aCatalog + '\\' + aName, aLocal);
  // The other kinds are told of by the first block's look (TWorker::SendOne), which
  // spares the walk a read of every file.
  if (size == 0)
    oSink.Warning(
        fmt::format("warning: {}: {}; sending it all the same", Utf8FromPath(aLocal), NotAPictureWarning({})));
  oSink.Job({aLocal, aCatalog, aName, size, stamp});
}

// One directory of a tree, its entries in name order: the walk as a whole then goes in
// the order of the sorted paths, and each job can be sent as soon as it is found.
void WalkTree(const fs::path& aDir, std::vector<std::string>& pvParts, bool aStamp, TPlanSink& oSink,
              std::map<std::string, fs::path>& pvTaken) {
  struct TEntry {
    fs::path::string_type Name;
    bool Directory = false;
  };
  std::vector<TEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(aDir, ec), end; !ec && it != end; it.increment(ec)) {
    // As the listing tells (no look-up of each file): directories are walked, links to
    // them are not; a link to a file is a file.
    std::error_code kindError;
    const bool link = it->is_symlink(kindError);
    if (!link && it->is_directory(kindError))
      entries.push_back({it->path().filename().native(), true});
    else if (it->is_regular_file(kindError))
      entries.push_back({it->path().filename().native(), false});
  }
  if (ec) oSink.Refusal({aDir, "cannot list it: " + ec.message()});
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
  for (const TEntry& entry : entries) {
    const fs::path path = aDir / entry.Name;
    pvParts.push_back(Utf8FromPath(fs::path(entry.Name)));
    if (entry.Directory) {
      WalkTree(path, pvParts, aStamp, oSink, pvTaken);
    } else if (pvParts.size() != 3) {
      oSink.Refusal({path, pvParts.size() < 3
                               ? std::string("not in a bill directory; pictures go in SHOP-USER/ACTION-KEY/")
                               : std::string("lies below its bill directory; the scanner files only the "
                                             "pictures directly in SHOP-USER/ACTION-KEY/")});
    } else if (auto problem = ShopUserProblem(pvParts[0])) {
      oSink.Refusal({path, *problem});
    } else if (auto billProblem = BillProblem(pvParts[1])) {
      oSink.Refusal({path, *billProblem});
    } else {
      std::optional<TStampTime> stamp;
      if (!aStamp || (stamp = StampOf(path, oSink)))
        Plan(path, Catalog(pvParts[0], pvParts[1]), stamp ? StampName(*stamp) : pvParts[2], stamp, oSink, pvTaken);
    }
    pvParts.pop_back();
  }
}

// The progress display and the per-file lines; every write to standard error goes
// through here, under one lock, so that lines never cut through the bar. The totals grow
// as the plan finds files; the bar shows once the server has answered.
class TReporter {
 public:
  explicit TReporter(bool aQuiet) : FQuiet(aQuiet), FBar(!aQuiet && StandardErrorIsTerminal()) {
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
    TMutexLock lock(FLock);
    if (FShown) {
      DrawBar();
      std::fputc('\n', stderr);
    }
  }

  void ShowBar() {
    {
      TMutexLock lock(FLock);
      FShown = FBar;
    }
    FWake.NotifyAll();
  }

  void Planned(const TUploadJob& job) {
    TMutexLock lock(FLock);
    ++FTotalFiles;
    FTotalBytes += job.Size;
  }
  std::uint64_t TotalBytes() {
    TMutexLock lock(FLock);
    return FTotalBytes;
  }

  // Takes a negative amount too: a failed upload gives back what it had reported.
  void Bytes(std::int64_t aDelta) { FBytes += aDelta; }

  void Done(const TUploadJob& job, std::string_view aWhat) {
    TMutexLock lock(FLock);
    ++FFiles;
    if (!FQuiet && !FBar)
      std::fprintf(stderr, "%s %s\\%s (%s)\n", std::string(aWhat).c_str(), job.Catalog.c_str(), job.Name.c_str(),
                   Utf8FromPath(job.Local).c_str());
  }

  // Failures and refusals are shown also with --quiet. The server's texts are escaped;
  // lines made of local names only (aEscape false) are printed as they are.
  void Problem(std::string_view aLine, bool aEscape = true) {
    TMutexLock lock(FLock);
    if (FShown) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", aEscape ? EscapeControls(aLine).c_str() : std::string(aLine).c_str());
    if (FShown) DrawBar();
  }
  void Failed() {
    TMutexLock lock(FLock);
    ++FFiles;
  }

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - FStarted).count(); }
  // The counter is signed, so a negative value is cut to 0 before the cast, which would otherwise
  // turn it into a huge number.
  std::uint64_t BytesSent() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, FBytes.load())); }

 private:
  void Paint() {
    TMutexLock lock(FLock);
    while (!FFinished) {
      if (FShown) DrawBar();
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
  std::atomic<std::int64_t> FBytes{0};
  TMutex FLock;
  TCondition FWake;
  int FTotalFiles GUARDED_BY(FLock) = 0;
  std::uint64_t FTotalBytes GUARDED_BY(FLock) = 0;
  int FFiles GUARDED_BY(FLock) = 0;
  bool FShown GUARDED_BY(FLock) = false;
  bool FFinished GUARDED_BY(FLock) = false;
  std::thread FPainter;
};

// Uploaded, Skipped and Failed are final results for a file. Unreachable means it was not tried;
// RunUploads stops on it and works out the number of such files by subtraction.
enum class TOutcome { Uploaded, Skipped, Failed, Unreachable };

// Files a worker takes at a time: their skip checks travel together, one round trip
// for the lot instead of one per file.
constexpr std::size_t kBatch = 8;

// Makes the run's connections, each on the thread that uses it. The first is asked a
// ping, and the others are used only once it has answered, so that a server that cannot
// be reached is one message, not one per connection; they connect meanwhile.
class TConnector {
 public:
  TConnector(const TConnectOptions& aOptions, TReporter& aReporter) : FOptions(aOptions), FReporter(aReporter) {}

  // A new connection in oClient, or false with the reason in oWhy.
  bool Connect(std::optional<TUploadClient>& oClient, std::string& oWhy) {
    bool first = false;
    {
      TMutexLock lock(FLock);
      if (FState == TState::Untried) {
        FState = TState::Trying;
        first = true;
      }
    }
    oWhy.clear();
    try {
      oClient.emplace(FOptions);
      if (first) oClient->Ping();
    } catch (const EClientError& e) {
      oClient.reset();
      oWhy = e.what();
    }
    if (first) {
      {
        TMutexLock lock(FLock);
        FState = oWhy.empty() ? TState::Answered : TState::Failed;
        FFailure = oWhy;
      }
      FAnswered.NotifyAll();
      if (oWhy.empty()) FReporter.ShowBar();
      return oWhy.empty();
    }
    TMutexLock lock(FLock);
    FAnswered.Wait(lock, [&]() REQUIRES(FLock) { return FState != TState::Trying; });
    if (FState == TState::Failed) {
      oClient.reset();
      oWhy = FFailure;
    }
    return oWhy.empty();
  }

  // Why the first connection failed; empty when it did not, or none was made.
  std::string FirstFailure() {
    TMutexLock lock(FLock);
    return FFailure;
  }

 private:
  enum class TState { Untried, Trying, Answered, Failed };
  const TConnectOptions FOptions;
  TReporter& FReporter;
  TMutex FLock;
  TCondition FAnswered;
  TState FState GUARDED_BY(FLock) = TState::Untried;
  std::string FFailure GUARDED_BY(FLock);
};

// One connection's share of the run.
class TWorker {
 public:
  TWorker(const TUploadSettings& aSettings, TReporter& aReporter, TConnector& aConnector)
      : FSettings(aSettings), FReporter(aReporter), FConnector(aConnector) {}

  // Why the last batch was Unreachable.
  const std::string& Unreachable() const { return FUnreachable; }

  // One outcome per job. Unreachable: no connection could be made, so nothing of the
  // batch was tried.
  std::vector<TOutcome> Send(std::span<const TUploadJob> aJobs) {
    std::vector<TOutcome> outcomes(aJobs.size(), TOutcome::Unreachable);
    if ((!FClient || !FClient->Connected()) && !FConnector.Connect(FClient, FUnreachable)) return outcomes;
    std::vector<TUploadClient::TInfoReply> infos;
    try {
      if (!FSettings.Force) infos = Look(aJobs);
    } catch (const std::exception& e) {
      for (std::size_t i = 0; i < aJobs.size(); ++i) outcomes[i] = Failed(aJobs[i], e.what());
      return outcomes;
    }
    for (std::size_t i = 0; i < aJobs.size(); ++i) {
      // A connection that broke in the last file: a new one for the rest.
      if (!FClient->Connected() && !FConnector.Connect(FClient, FUnreachable)) return outcomes;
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
      // The order matters: Stored takes the first of the two replies for the bill directory and
      // the second for the archive.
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
      // Uses the size read at planning time. A mismatch, a missing file or an error moves on to
      // the other place without computing a digest.
      if (!pvLooked[i].Error.empty() || !info.Exists || info.Size != job.Size) continue;
      // Computed at the first matching size and reused for the second place, so the local file is
      // read at most once here.
      if (!local) local = LocalFileSha1(job.Local);
      // Asks again, this time with the digest. Exists is tested once more because the scanner may
      // have moved the file since the first look.
      const TFileInfo stored = FClient->Info(i == 0 ? job.Catalog : Archived(job), job.Name, true);
      if (stored.Exists && stored.Sha1 == *local) return true;
    }
    return false;
  }

  const TUploadSettings& FSettings;
  TReporter& FReporter;
  TConnector& FConnector;
  std::optional<TUploadClient> FClient;
  std::string FUnreachable;
};

// The jobs between the plan, which puts them as it finds them, and the connections,
// which take them in batches: a thread for each job found, up to the run's number of
// connections, each connecting when it takes its first batch.
class TRun final : public TPlanSink {
 public:
  // aHeld: the connections start only once the plan is whole (their number decides
  // each one's share of a rate limit).
  TRun(const TUploadSettings& aSettings, TReporter& aReporter, bool aHeld)
      : FSettings(aSettings),
        FReporter(aReporter),
        FConnector(aSettings.Connect, aReporter),
        FHeld(aHeld),
        FConnections(static_cast<std::size_t>(std::max(1, aSettings.Connections))) {}
  ~TRun() override {
    Stop({});
    EndPlan();
  }

  void Job(TUploadJob aJob) override {
    FReporter.Planned(aJob);
    bool grow = false;
    {
      TMutexLock lock(FLock);
      ++FJobs;
      if (FStopped) return;
      FQueue.push_back(std::move(aJob));
      grow = !FHeld && FThreads.size() < FConnections;
    }
    if (grow)
      Grow();
    else
      FWork.NotifyOne();
  }
  void Refusal(TRefusal aRefusal) override {
    FReporter.Problem(fmt::format("refused {}: {}", Utf8FromPath(aRefusal.Local), aRefusal.Reason), false);
    ++FRefused;
  }
  void Warning(std::string aLine) override { FReporter.Problem(aLine, false); }

  // No more jobs: the connections finish what is left, then end.
  void EndPlan() {
    std::size_t start = 0;
    {
      TMutexLock lock(FLock);
      if (FPlanEnded) return;
      FPlanEnded = true;
      if (FHeld && !FStopped && FThreads.empty()) start = std::min(FConnections, FJobs);
    }
    FWork.NotifyAll();
    if (start > 0 && FSettings.RateLimit > 0)
      FSettings.RateLimit = std::max<std::uint64_t>(1, FSettings.RateLimit / start);
    for (std::size_t i = 0; i < start; ++i) Grow();
  }
  // Waits for the connections to end.
  void Join() {
    std::vector<std::jthread> threads;
    {
      TMutexLock lock(FLock);
      threads.swap(FThreads);
    }
  }

  // The whole run ends: a server that cannot be reached any more (the rest would fail
  // alike), or a plan that failed. What was not taken is left unsent.
  void Stop(const std::string& aWhy) {
    {
      TMutexLock lock(FLock);
      if (FStopped) return;
      FStopped = true;
      FStopReason = aWhy;
      FQueue.clear();
    }
    FWork.NotifyAll();
  }

  int Jobs() {
    TMutexLock lock(FLock);
    return static_cast<int>(FJobs);
  }
  std::string StopReason() {
    TMutexLock lock(FLock);
    return FStopReason;
  }
  std::string FirstFailure() { return FConnector.FirstFailure(); }

  std::atomic<int> FUploaded{0}, FSkipped{0}, FFailed{0}, FRefused{0};

 private:
  // Called by the plan's thread only, which alone touches FThreads' elements.
  void Grow() {
    std::jthread thread([this] { Work(); });
    TMutexLock lock(FLock);
    FThreads.push_back(std::move(thread));
  }

  void Work() {
    TWorker worker(FSettings, FReporter, FConnector);
    for (std::vector<TUploadJob> jobs = Take(); !jobs.empty(); jobs = Take()) {
      for (const TOutcome outcome : worker.Send(jobs)) {
        switch (outcome) {
          case TOutcome::Uploaded:
            ++FUploaded;
            break;
          case TOutcome::Skipped:
            ++FSkipped;
            break;
          case TOutcome::Failed:
            ++FFailed;
            break;
          case TOutcome::Unreachable:
            Stop(worker.Unreachable());
            break;
        }
      }
    }
  }

  // The next batch; empty when the run is over. While the plan goes on a batch is what
  // has been found, up to kBatch; once it is whole, batches shrink when fewer than
  // kBatch are left for each connection, so that every connection has work to the last.
  std::vector<TUploadJob> Take() {
    TMutexLock lock(FLock);
    FWork.Wait(lock, [&]() REQUIRES(FLock) { return !FQueue.empty() || FPlanEnded || FStopped; });
    if (FStopped || FQueue.empty()) return {};
    const std::size_t n =
        FPlanEnded ? std::clamp<std::size_t>(FQueue.size() / FConnections, 1, kBatch) : std::min(FQueue.size(), kBatch);
    std::vector<TUploadJob> jobs(std::make_move_iterator(FQueue.begin()),
                                 std::make_move_iterator(FQueue.begin() + static_cast<std::ptrdiff_t>(n)));
    FQueue.erase(FQueue.begin(), FQueue.begin() + static_cast<std::ptrdiff_t>(n));
    return jobs;
  }

  TUploadSettings FSettings;
  TReporter& FReporter;
  TConnector FConnector;
  const bool FHeld;
  const std::size_t FConnections;
  TMutex FLock;
  TCondition FWork;
  std::deque<TUploadJob> FQueue GUARDED_BY(FLock);
  std::size_t FJobs GUARDED_BY(FLock) = 0;  // found by the plan, taken or not
  bool FPlanEnded GUARDED_BY(FLock) = false;
  bool FStopped GUARDED_BY(FLock) = false;
  std::string FStopReason GUARDED_BY(FLock);
  std::vector<std::jthread> FThreads GUARDED_BY(FLock);
};

}  // namespace

void PlanFiles(const std::vector<fs::path>& aFiles, const std::string& aCatalog, const std::string& aName, bool aStamp,
               TPlanSink& oSink) {
  std::map<std::string, fs::path> taken;
  for (const auto& file : aFiles) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      oSink.Refusal({file, "not a regular file"});
      continue;
    }
    std::optional<TStampTime> stamp;
    if (aStamp && !(stamp = StampOf(file, oSink))) continue;
    const std::string name = stamp ? StampName(*stamp) : !aName.empty() ? aName : Utf8FromPath(file.filename());
    Plan(file, aCatalog, name, stamp, oSink, taken);
  }
}

void PlanTree(const fs::path& aDir, bool aStamp, TPlanSink& oSink) {
  std::error_code ec;
  if (!fs::is_directory(aDir, ec)) {
    oSink.Refusal({aDir, "not a directory"});
    return;
  }
  std::vector<std::string> parts;
  std::map<std::string, fs::path> taken;
  WalkTree(aDir, parts, aStamp, oSink, taken);
}

TUploadSummary RunUploads(const std::function<void(TPlanSink&)>& aPlan, const TUploadSettings& aSettings) {
  TReporter reporter(aSettings.Quiet);
  TRun run(aSettings, reporter, aSettings.RateLimit > 0);
  try {
    aPlan(run);
  } catch (...) {
    run.Stop({});
    run.EndPlan();
    run.Join();
    throw;
  }
  run.EndPlan();
  run.Join();
  reporter.Finish();
  TUploadSummary summary;
  summary.Uploaded = run.FUploaded;
  summary.Skipped = run.FSkipped;
  summary.Refused = run.FRefused;
  const int unsent = run.Jobs() - summary.Uploaded - summary.Skipped - run.FFailed;
  summary.Failed = run.FFailed + unsent;
  if (const std::string failure = run.FirstFailure(); !failure.empty() && run.Jobs() > 0) throw EClientError(failure);
  if (unsent > 0)
    std::fprintf(stderr, "stopped: %s; %d files not sent (run the same command again to send them)\n",
                 EscapeControls(run.StopReason()).c_str(), unsent);
  if (!aSettings.Quiet) {
    const double seconds = reporter.Elapsed();
    std::fprintf(stderr, "%d uploaded, %d skipped (already stored), %d failed, %d refused; %s in %.2f s (%s/s)\n",
                 summary.Uploaded, summary.Skipped, summary.Failed, summary.Refused,
                 Bytes(static_cast<double>(reporter.TotalBytes())).c_str(), seconds,
                 Bytes(seconds > 0 ? static_cast<double>(reporter.BytesSent()) / seconds : 0).c_str());
  }
  return summary;
}

}  // namespace picserver::client
