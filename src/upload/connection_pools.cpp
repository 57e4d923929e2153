/*
 * Recycles send requests and payload streams through two bounded free lists, so that later frames
 * can reuse storage already allocated. Lending prefers a kept object to a new one, and the lease's
 * deleter brings it back. Leases and spares hold a raw pointer to their pool, which must outlive
 * them.
 */
#include "upload/connection_pools.h"

#include <utility>

namespace picserver {

void TSendRequestPool::TReturn::operator()(TSendRequest* pvRequest) const {
  ++FPool->FMonitor.FSendRequestReturnCounter;
  FPool->Shelve(std::unique_ptr<TSendRequest>(pvRequest));
}

void TSendRequestPool::TShelve::operator()(TSendRequest* pvRequest) const {
  FPool->Shelve(std::unique_ptr<TSendRequest>(pvRequest));
}

TSendRequestPool::TLease TSendRequestPool::Lend(TSpare& pvSpare) {
  // Releasing the spare keeps TShelve from running, so the request is lent again without passing
  // through the pool.
  std::unique_ptr<TSendRequest> request(pvSpare.release());
  if (!request) {
    TMutexLock lock(FLock);
    if (!FPooled.empty()) {
      request = std::move(FPooled.back());
      FPooled.pop_back();
    }
  }
  if (!request) {
    request = std::make_unique<TSendRequest>();
    ++FMonitor.FSendRequestCreateCounter;
  }
  ++FMonitor.FSendRequestOutCounter;
  request->FFrame.clear();
  request->FSent = 0;
  return TLease(request.release(), TReturn{this});
}

TSendRequestPool::TSpare TSendRequestPool::Keep(TLease pvLease) {
  // Counted here because TShelve does not count; the lease must not be null, as its frame is
  // inspected below.
  ++FMonitor.FSendRequestReturnCounter;
  TSpare spare(pvLease.release(), TShelve{this});
  if (spare->FFrame.capacity() > kSpareFrameCapacityMax) TBytes().swap(spare->FFrame);
  return spare;
}

void TSendRequestPool::Shelve(std::unique_ptr<TSendRequest> pvRequest) {
  // clear() would keep the capacity, so a swap frees it, before the lock is taken.
  if (pvRequest->FFrame.capacity() > kFrameCapacityMax) TBytes().swap(pvRequest->FFrame);
  TMutexLock lock(FLock);
  if (FPooled.size() < kPooledMax) FPooled.push_back(std::move(pvRequest));
}

std::size_t TSendRequestPool::Pooled() const {
  TMutexLock lock(FLock);
  return FPooled.size();
}

void TPayloadPool::TReturn::operator()(TMemoryStream* pvStream) const {
  FPool->Return(std::unique_ptr<TMemoryStream>(pvStream));
}

TPayloadPool::TLease TPayloadPool::Lend(std::size_t aLength) {
  std::unique_ptr<TMemoryStream> stream;
  // A 2 MiB payload exceeds the 1,052,672 bytes a pooled stream may keep, so it leaves the pooled
  // streams to smaller ones.
  if (aLength <= kCapacityMax) {
    TMutexLock lock(FLock);
    if (!FPooled.empty()) {
      stream = std::move(FPooled.back());
      FPooled.pop_back();
    }
  }
  if (stream)
    stream->Clear();
  else
    stream = std::make_unique<TMemoryStream>();
  return Adopt(std::move(stream));
}

TPayloadPool::TLease TPayloadPool::Adopt(std::unique_ptr<TMemoryStream> pvStream) {
  return TLease(pvStream.release(), TReturn{this});
}

void TPayloadPool::Return(std::unique_ptr<TMemoryStream> pvStream) {
  if (!Fits(*pvStream)) return;
  TMutexLock lock(FLock);
  if (FPooled.size() < kPooledMax) FPooled.push_back(std::move(pvStream));
}

}  // namespace picserver
