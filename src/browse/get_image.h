#pragma once
// GetImage: the lookup methods behind the browsing routes. One instance serves one
// call and is then dropped; it keeps that call's reply settings and nothing else.
// Methods run on a worker thread (they block on the catalogue and the disk) and
// raise std::runtime_error (TCatalogueError for the catalogue's own failures); the
// caller turns an error into the error reply.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"

namespace picserver {

// The reply settings a method may choose for its call. ResponseContent, when set,
// replaces the whole reply body (sent with ResponseContentType).
struct TInvocationMetadata {
  std::string ResponseContentType;
  std::optional<std::string> ResponseContent;
};

// A stored picture's bytes, read whole; filled as read, never zeroed first.
struct TPictureBytes {
  std::unique_ptr<char[]> Data;
  std::size_t Size = 0;
};

struct TNamedDataSet {
  std::string Name;
  TDataPacket Packet;
};
// Named data sets in the order they were added.
using TDataSetList = std::vector<TNamedDataSet>;

class GetImage {
 public:
  // The picture's bytes, read whole into memory and the stored file closed again;
  // nothing when no row carries the digest. "test" (exact case) serves the
  // catalogue's first row and logs the stored path.
  std::optional<TPictureBytes> hash(const std::string& aHashValue);
  // The picture's bytes by stored file name; nothing when no row carries the name.
  std::optional<TPictureBytes> fullname(const std::string& aFullName);
  // The rows of a bill under the name "key"; a bill without rows gives an empty list
  // and sets ResponseContent to "未找到单子".
  TDataSetList key(const std::string& akeyid, const std::string& aAction);
  TDataSetList keyid(const std::string& akeyid);
  // Every row under the name "all", also when there are none.
  TDataSetList all();

  const TInvocationMetadata& Metadata() const { return FMetadata; }

 private:
  TDataSetList BillRows(const TSqlStatement& statement);
  TPictureBytes ReadStoredPicture(const std::string& aBaseDir, const std::string& aFullName, bool logPath);

  TInvocationMetadata FMetadata;
};

}  // namespace picserver
