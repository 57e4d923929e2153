#pragma once
// TDataModule1: the web module. One is made for each HTTP request, turns it into a
// GetImage call and the call's result into a reply, and is then dropped. It never sees
// a socket; it blocks on the catalogue and the disk, so it runs on a worker thread.
//
// Routes (GET and HEAD; each argument is one URL-decoded path segment):
//   /GetImage/hash/{digest}         picture bytes, ETag of the digest (either case)
//   /GetImage/hash/{digest}?w=N     its thumbnail N (160, 320, 640) wide; 415 when the
//                                   picture cannot be read as one, 422 when it is too
//                                   large to be decoded (ThumbnailMaxPixels), 503 when
//                                   too many thumbnails wait to be made
//   /GetImage/fullname/{file name}  picture bytes
// Pictures by digest, by file name and the test word carry "image/jpg", as the
// existing clients expect, or the type of their first bytes when PictureTypeByContent
// is set; thumbnails always carry the type of their bytes. Pictures answer single byte
// ranges (206, 416).
//   /GetImage/key/{key}/{action}    {"result":[{"key":[ROW,...]}]} or "未找到单子"
//   /GetImage/keyid/{key}           as key
//   /GetImage/all                   {"result":[{"all":[ROW,...]}]}, streamed (chunked) a
//                                   page of rows at a time; 503 with Retry-After while
//                                   TWebSettings::Scans are all held
// Replies: unknown route 404; digest or file name without a row 404, and with a row
// whose file is gone or holds other content (logged with the reason); another method
// on a route 405 with "Allow: GET, HEAD"; a failing method 500 {"error": message};
// a malformed escape in the path 400.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browse/get_image.h"

namespace picserver {

struct TWebRequest {
  std::string Method;       // as sent, e.g. "GET"
  std::string Target;       // the request target, e.g. "/GetImage/hash/AB12?w=320"
  std::string IfNoneMatch;  // the If-None-Match field, empty when absent
  std::string Range;        // the Range field, empty when absent
  std::string IfRange;      // the If-Range field, empty when absent
  bool Tls = false;         // came over the HTTPS port
  // The common name of the client certificate the HTTPS port verified ([Tls] ClientCA);
  // empty without one.
  std::string CertName;
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;
  // The body a GET would receive: the part [PartOffset, PartOffset + PartLength) of the
  // open File or of Picture when either holds one, else the pieces of Stream when it is
  // set (sent chunked; of no length known beforehand), else Body. A HEAD reply sends
  // only its length.
  std::string Body;
  std::unique_ptr<TBodyStream> Stream;
  TPictureBytes Picture;
  TReadOnlyFile File;
  std::uint64_t PartOffset = 0;
  std::uint64_t PartLength = 0;
  bool OmitBody = false;  // send the headers (Content-Length of the body) without it

  bool FromFile() const { return File.IsOpen(); }
  std::uint64_t BodySize() const { return File.IsOpen() || Picture.Data ? PartLength : Body.size(); }
  // The body in memory (empty for one sent from File).
  std::string_view BodyView() const {
    if (File.IsOpen()) return {};
    return Picture.Data ? std::string_view(Picture.Data.get() + PartOffset, PartLength) : std::string_view(Body);
  }
  std::vector<std::pair<std::string, std::string>> Headers;
  // Work that would hold a lookup worker for long (making a thumbnail): when set, the
  // rest of this reply means nothing, and the reply is what Deferred gives, run on a
  // thread of its own kind (the server's thumbnail threads). It never raises.
  std::function<TWebResponse()> Deferred;
};

// What the module takes from the server's options.
struct TWebSettings {
  std::uint64_t SendFileFrom = kDefaultSendFileFrom;
  // Where thumbnails are kept; one without a directory makes them on every request and
  // keeps them nowhere.
  TThumbnailCache Thumbnails{{}};
  // false: stored pictures go out as "image/jpg" whatever their bytes; true: as the type
  // their first bytes announce (image/jpeg, image/png, image/webp).
  bool PictureTypeByContent = false;
  // Shared by every module of one server, so that the bound holds across requests.
  std::shared_ptr<TScanSlots> Scans = std::make_shared<TScanSlots>(kDefaultAllScans);
};

class TDataModule1 {
 public:
  // settings are held, not copied (a module is made for every request): they must
  // outlive the module and the Deferred work of its replies.
  explicit TDataModule1(const TWebSettings& settings = DefaultWebSettings()) : FSettings(settings) {}
  // A temporary would be gone before the module is done with it.
  explicit TDataModule1(TWebSettings&&) = delete;
  TWebResponse HandleRequest(const TWebRequest& request);
  // The reply to a picture asked by digest whose place is known without the catalogue
  // (see GetImage::hashKnown); nothing for any other request, which goes to
  // HandleRequest on a worker.
  std::optional<TWebResponse> AnswerKnownPicture(const TWebRequest& request);

 private:
  static const TWebSettings& DefaultWebSettings();

  const TWebSettings& FSettings;
};

// The byte range a Range field asks of a body of size bytes: Status 200 when the field
// is to be ignored (absent, not a byte range, or several ranges, which are answered
// whole), 206 with Offset and Length of one satisfiable range, 416 when it lies past
// the end.
struct TByteRange {
  int Status = 200;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};
TByteRange ParseRange(std::string_view field, std::uint64_t size);

// The decoded value of a query parameter ('+' read as a blank), nothing when the query
// does not name it; a malformed escape gives an empty value.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name);

// Decodes %XX escapes of one path segment ('+' stays '+'); nothing when an escape is
// malformed.
std::optional<std::string> DecodePathSegment(std::string_view segment);

// The route a request target names, decided from the path alone (query and fragment
// ignored): Status 400 for a malformed escape, 404 when no route matches, else 200 with
// the route's Name ("hash", "fullname", "key", "keyid" or "all") and its decoded
// Arguments. Touches neither catalogue nor disk.
struct TWebRoute {
  int Status = 404;
  std::string Name;
  std::vector<std::string> Arguments;
};
TWebRoute MatchWebRoute(std::string_view target);

// The JSON reply of a data-set list: {"result":[{NAME:[ROW,...],...}]}, each ROW an
// object of the eleven fields in table order, F_Datetime as YYYY-MM-DDTHH:MM:SS.zzz,
// F_Size a number, the others strings, SQL NULL as null.
std::string DataSetListJson(const TDataSetList& list);

// Whether an If-None-Match field value names the entity tag (a quoted digest, strong
// or weak, or "*").
bool IfNoneMatchHits(std::string_view field, std::string_view digest);

}  // namespace picserver
