#pragma once
// TDataModule1: the web module, the router of the browsing service. One is made for
// each HTTP request, hands it to the page routes (web_page.h) or the picture routes
// (picture_routes.h) and is then dropped. It never sees a socket; the routes block on
// the catalogue and the disk, so it runs on a worker thread.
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
// on a route 405 with "Allow: GET, HEAD"; a malformed escape in the path 400; a failing
// method 500 {"error": message}, where message is the method's own text for the client
// (a file named below the storage directory, a refused name) and otherwise only
// "catalogue query failed" or "internal error", the detail going to the log.

#include <optional>

#include "browse/picture_routes.h"

namespace picserver {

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
  // HandleRequest once the login has let the request through.
  TWebResponse Route(const TWebRequest& request);

  const TWebSettings& FSettings;
};

}  // namespace picserver
