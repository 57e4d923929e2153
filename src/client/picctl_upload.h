#pragma once
// picctl's upload run: the files to send, checked against the scanner's layout before
// anything is sent, then sent over N connections with progress and a summary.

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Jobs for FILE... into one bill. aName renames the single file; aStamp names each
// file by its modification time.
void PlanFiles(const std::vector<std::filesystem::path>& aFiles, const std::string& aCatalog, const std::string& aName,
               bool aStamp, std::vector<TUploadJob>& oJobs, std::vector<TRefusal>& oRefusals);
// Jobs for a tree shaped like the storage directory: DIR/SHOP-USER/ACTION-KEY/files.
void PlanTree(const std::filesystem::path& aDir, bool aStamp, std::vector<TUploadJob>& oJobs,
              std::vector<TRefusal>& oRefusals);

// Reports the refusals, sends the jobs, prints the summary (unless quiet).
TUploadSummary RunUploads(const std::vector<TUploadJob>& aJobs, const std::vector<TRefusal>& aRefusals,
                          const TUploadSettings& aSettings);

}  // namespace picserver::client
