#pragma once
// The upload server's pools of send requests and payload streams, which its connections
// borrow from. What a pool lends is a lease, a unique_ptr whose deleter gives the object
// back, so that every way out of a function returns what it borrowed. Any thread; each
// pool has a lock of its own, taken only for the moment an object moves in or out.

#include <cstddef>
#include <memory>
#include <vector>

#include "common/thread_annotations.h"
#include "message/byte_stream.h"
#include "upload/upload_server.h"

namespace picserver {

// One reply frame on its way out.
struct TSendRequest {
  TBytes FFrame;
  std::size_t FSent = 0;  // bytes of FFrame already written
};

// Lends send requests and counts them in the statistics block (created, lent, returned).
class TSendRequestPool {
 public:
  static constexpr std::size_t kPooledMax = 64;
  // A pooled request keeps no more frame storage than this.
  static constexpr std::size_t kFrameCapacityMax = (1 << 20) + 4096;
  // A borrower's spare keeps no more frame storage than this.
  static constexpr std::size_t kSpareFrameCapacityMax = 64 * 1024;

  struct TReturn {
    TSendRequestPool* FPool = nullptr;
    void operator()(TSendRequest* pvRequest) const;
  };
  // A spare whose return was counted when it was kept: back into the pool uncounted.
  struct TShelve {
    TSendRequestPool* FPool = nullptr;
    void operator()(TSendRequest* pvRequest) const;
  };
  using TLease = std::unique_ptr<TSendRequest, TReturn>;
  using TSpare = std::unique_ptr<TSendRequest, TShelve>;

  // aMonitor must outlive the pool.
  explicit TSendRequestPool(TIocpDataMonitor& aMonitor) : FMonitor(aMonitor) {}

  // An empty request: the borrower's spare when it has one (which saves the pool's lock),
  // else one from the pool or a new one.
  TLease Lend(TSpare& pvSpare);
  // A request that did its work, kept by its borrower as the spare for its next Lend
  // (counted as returned) instead of going back to the pool.
  TSpare Keep(TLease pvLease);
  std::size_t Pooled() const;

  TSendRequestPool(const TSendRequestPool&) = delete;
  TSendRequestPool& operator=(const TSendRequestPool&) = delete;

 private:
  void Shelve(std::unique_ptr<TSendRequest> pvRequest);

  TIocpDataMonitor& FMonitor;
  mutable TMutex FLock;
  std::vector<std::unique_ptr<TSendRequest>> FPooled GUARDED_BY(FLock);
};

// Lends the streams that frames' payloads are received into. Large ones are not kept:
// the big buffers that are kept are not handed back to the C library once per frame,
// which in a process with many threads trims heaps and costs TLB shootdowns on every core.
class TPayloadPool {
 public:
  static constexpr std::size_t kPooledMax = 64;
  // The most storage a pooled stream keeps (a 1 MiB block and its document's fields).
  static constexpr std::size_t kCapacityMax = (1 << 20) + 4096;

  struct TReturn {
    TPayloadPool* FPool = nullptr;
    void operator()(TMemoryStream* pvStream) const;
  };
  using TLease = std::unique_ptr<TMemoryStream, TReturn>;

  // An empty stream for a payload of aLength bytes.
  TLease Lend(std::size_t aLength);
  // A stream that left as a plain unique_ptr (through the frame decoder), under a lease
  // again; null stays null.
  TLease Adopt(std::unique_ptr<TMemoryStream> pvStream);
  // Whether the pool would keep the stream.
  static bool Fits(const TMemoryStream& aStream) { return aStream.Capacity() <= kCapacityMax; }

  TPayloadPool() = default;
  TPayloadPool(const TPayloadPool&) = delete;
  TPayloadPool& operator=(const TPayloadPool&) = delete;

 private:
  void Return(std::unique_ptr<TMemoryStream> pvStream);

  TMutex FLock;
  std::vector<std::unique_ptr<TMemoryStream>> FPooled GUARDED_BY(FLock);
};

}  // namespace picserver
