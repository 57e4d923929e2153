#pragma once
// TDataModule1: the web module. One is made for each HTTP request, turns it into a
// GetImage call and the call's result into a reply, and is then dropped. It never sees
// a socket; it blocks on the catalogue and the disk, so it runs on a worker thread.
//
// Routes (GET and HEAD; each argument is one URL-decoded path segment):
//   /GetImage/hash/{digest}         picture bytes, "image/jpg", ETag of the digest
//   /GetImage/fullname/{file name}  picture bytes, "image/jpg"
//   /GetImage/key/{key}/{action}    {"result":[{"key":[ROW,...]}]} or "未找到单子"
//   /GetImage/keyid/{key}           as key
//   /GetImage/all                   {"result":[{"all":[ROW,...]}]}
// Replies: unknown route 404; digest or file name without a row 404; another method
// on a route 405 with "Allow: GET, HEAD"; a failing method 500 {"error": message};
// a malformed escape in the path 400.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browse/get_image.h"

namespace picserver {

struct TWebRequest {
  std::string Method;       // as sent, e.g. "GET"
  std::string Target;       // the request target, e.g. "/GetImage/hash/AB12"
  std::string IfNoneMatch;  // the If-None-Match field, empty when absent
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;
  // The body a GET would receive: Picture when it holds data, else Body. A HEAD reply
  // sends only its length.
  std::string Body;
  TPictureBytes Picture;
  bool OmitBody = false;  // send the headers (Content-Length of the body) without it

  std::string_view BodyView() const {
    return Picture.Data ? std::string_view(Picture.Data.get(), Picture.Size) : std::string_view(Body);
  }
  std::vector<std::pair<std::string, std::string>> Headers;
};

class TDataModule1 {
 public:
  TWebResponse HandleRequest(const TWebRequest& request);
};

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
