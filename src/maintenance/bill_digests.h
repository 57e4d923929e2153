#pragma once
// The SHA-1 digests of one bill's pictures, computed on helper threads from creation
// on, so that a scan pass can hash the next bill while the catalogue saves this one.
// Private to maintenance/.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "maintenance/scan_steps.h"

namespace picserver {

class TBillDigests {
 public:
  // Lists the bill's pictures (CollectFiles with ".jpg") and starts hashing them in
  // list order on up to four helper threads.
  // Pictures larger than maxFileSize raise instead of being read (FileSha1).
  explicit TBillDigests(std::string billDir, std::int64_t maxFileSize = std::int64_t{1} << 30);
  // Helpers stop taking pictures and finish the ones they are hashing.
  ~TBillDigests();

  const std::string& BillDir() const;
  const std::vector<std::string>& Pictures() const;

  // The digest of a picture, waiting for its helper; raises what hashing raised. A
  // picture that was not listed is hashed on the caller's thread. One caller thread.
  TFileDigest Digest(const std::string& picture);

  TBillDigests(const TBillDigests&) = delete;
  TBillDigests& operator=(const TBillDigests&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace picserver
