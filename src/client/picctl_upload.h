#pragma once
// picctl's upload run: the files to send, each checked against the scanner's layout
// before it is sent, sent over N connections while the rest are still looked at, with
// progress and a summary.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/browse_client.h"
#include "client/upload_client.h"

namespace picserver::client {

struct TUploadJob {
  std::filesystem::path Local;
  std::string Catalog;  // SHOP-USER\ACTION-KEY
  std::string Name;     // STAMP.jpg
  std::uint64_t Size = 0;
  // Named by --stamp from this time: a later free stamp is taken when the name already
  // holds other content, since a stamp names a moment, not a choice of the user's.
  std::optional<std::chrono::system_clock::time_point> Stamp;
};

struct TRefusal {
  std::filesystem::path Local;
  std::string Reason;
};

struct TUploadSettings {
  TConnectOptions Connect;
  TUploadOptions Upload;
  int Connections = 4;
  bool Force = false;
  bool Replace = false;  // a stored file of the job's name with other content is replaced
  // The browsing port, asked after each verified upload whether another bill already
  // catalogues the content; nothing: not asked.
  std::optional<TBrowseOptions> Browse;
  bool Quiet = false;
  std::uint64_t RateLimit = 0;  // bytes per second over all connections, 0 for none
};

struct TUploadSummary {
  int Uploaded = 0, Skipped = 0, Failed = 0, Refused = 0;
  bool Ok() const { return Failed == 0 && Refused == 0; }
};

// Where a plan puts what it finds, in the order of the files and as soon as it finds
// each: the run sends the first jobs while the plan goes on looking at the rest.
class TPlanSink {
 public:
  virtual ~TPlanSink() = default;
  virtual void Job(TUploadJob aJob) = 0;
  virtual void Refusal(TRefusal aRefusal) = 0;
  // A line about a file that is sent all the same.
  virtual void Warning(std::string aLine) = 0;
};

// Jobs for FILE... into one bill. aName renames the single file; aStamp names each
// file by its modification time.
void PlanFiles(const std::vector<std::filesystem::path>& aFiles, const std::string& aCatalog, const std::string& aName,
               bool aStamp, TPlanSink& oSink);
// Jobs for a tree shaped like the storage directory: DIR/SHOP-USER/ACTION-KEY/files, in
// the order of their sorted paths. A directory that cannot be listed is a refusal of its
// own; the walk goes on with the others.
void PlanTree(const std::filesystem::path& aDir, bool aStamp, TPlanSink& oSink);

// Runs aPlan on the calling thread while up to aSettings.Connections connections send
// the jobs it has found so far; reports the refusals as they come and prints the
// summary (unless quiet). The first connection is asked a ping before any other is
// made: when that fails and the plan found something to send, the run raises
// EClientError with the reason, having sent nothing.
TUploadSummary RunUploads(const std::function<void(TPlanSink&)>& aPlan, const TUploadSettings& aSettings);

}  // namespace picserver::client
