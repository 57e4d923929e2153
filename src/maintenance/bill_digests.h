#pragma once
// The SHA-1 digests of one bill's pictures, computed on helper threads from creation
// on, so that a scan pass can hash the bills ahead while the catalogue saves and the
// archive takes the ones before. Private to maintenance/.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "maintenance/scan_steps.h"

namespace picserver {

// Hashing threads shared by the bills of a pass: pictures are hashed in the order their
// bills were started, so the bill being recorded always comes first.
class TDigestPool {
 public:
  explicit TDigestPool(std::size_t threads = 4);
  // Finishes the pictures being hashed; the others are dropped.
  ~TDigestPool();

  TDigestPool(const TDigestPool&) = delete;
  TDigestPool& operator=(const TDigestPool&) = delete;

 private:
  friend class TBillDigests;
  struct Impl;
  std::shared_ptr<Impl> FImpl;
};

class TBillDigests {
 public:
  // Lists the bill's pictures (CollectFiles with ".jpg") and starts hashing them in
  // list order: on the pool's threads, or without one on up to four of its own.
  // Pictures larger than maxFileSize raise instead of being read (FileSha1).
  explicit TBillDigests(std::string billDir, std::int64_t maxFileSize = std::int64_t{1} << 30,
                        TDigestPool* pool = nullptr);
  // Pictures not yet taken are dropped; the ones being hashed are finished.
  ~TBillDigests();

  const std::string& BillDir() const;
  const std::vector<std::string>& Pictures() const;

  // The digest of a picture, hashed on the caller's thread when no helper has taken it
  // yet, else waited for; raises what hashing raised. A picture that was not listed is
  // hashed on the caller's thread. One caller thread.
  TFileDigest Digest(const std::string& picture);

  TBillDigests(const TBillDigests&) = delete;
  TBillDigests& operator=(const TBillDigests&) = delete;

 private:
  friend class TDigestPool;
  struct Impl;
  std::shared_ptr<Impl> FImpl;
  std::unique_ptr<TDigestPool> FOwnPool;  // last: joined before FImpl goes
};

}  // namespace picserver
