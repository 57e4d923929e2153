#pragma once
// A client of the browsing port (HTTP): a bill's catalogue rows and a picture by its
// digest. Synchronous; every step bounded by the rule of client/progress_clock.h (no
// 1 KiB moved within Timeout fails). Raises EConnectionError (host unreachable, broken,
// timed out, a reply that breaks its own length) and EServerError (an unexpected status,
// with the server's text).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/upload_client.h"

namespace picserver::client {

inline constexpr std::uint16_t kDefaultBrowsePort = 12138;

struct TBrowseOptions {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = kDefaultBrowsePort;
  std::chrono::milliseconds Timeout{60'000};
};

// One catalogue row as the browsing port lists it; texts as sent, the size a number.
struct TPictureRow {
  std::string AutoId, FullName, Hash, Name, Action, Datetime, BaseDir, KeyId, UserId, ShopId;
  std::int64_t Size = 0;
};

struct TBillRows {
  std::vector<TPictureRow> Rows;  // empty when no row carries the key (and action)
  // The reply body when it was a list, else empty; re-encoded with \u escapes when it
  // held control characters (C1 or DEL inside its strings, controls between its tokens).
  std::string Json;
};

// GET /GetImage/key/{key}/{action}, or /GetImage/keyid/{key} without an action.
TBillRows ListBill(const TBrowseOptions& aOptions, const std::string& aKey, const std::optional<std::string>& aAction);

// GET /api/picture?digest={digest}: the catalogue rows that carry the digest (one per
// bill that lists it); empty when none does.
std::vector<TPictureRow> PictureRows(const TBrowseOptions& aOptions, const std::string& aSha1);

// GET /GetImage/hash/{digest} into aLocalFile + ".part", renamed when complete and its
// SHA-1 is aSha1 (EVerifyError otherwise). Returns the size, or nothing when no row
// carries the digest. No file is left when it fails.
std::optional<std::uint64_t> FetchByHash(const TBrowseOptions& aOptions, const std::string& aSha1,
                                         const std::filesystem::path& aLocalFile);

}  // namespace picserver::client
