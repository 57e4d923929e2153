#pragma once
// The /GetImage/ routes: a request's target matched against the route table, and the
// route answered through the lookup methods (GetImage). Private to browse/; the router
// (TDataModule1) calls it after the method is checked. Runs on a worker: the methods
// block on the catalogue and the disk.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/get_image.h"
#include "browse/web_message.h"

namespace picserver {

class TBrowseLogin;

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
  // The login that routes may ask for (browse_login.h); none: every route is open.
  std::shared_ptr<TBrowseLogin> Login;
};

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

// The reply to a GET or HEAD of a matched route (Status 200). A picture that its row
// no longer leads to is 404 (the reason logged), every listing slot held 503; any other
// failure raises, for the router's error policy.
TWebResponse AnswerPictureRoute(const TWebRoute& route, const TWebRequest& request, const TWebSettings& settings);

// The reply to a GET or HEAD of a picture or kept thumbnail by digest whose place is
// known without the catalogue (see GetImage::hashKnown); nothing for anything else.
// Never raises.
std::optional<TWebResponse> AnswerKnownPicture(TWebRoute route, const TWebRequest& request,
                                               const TWebSettings& settings);

// The thumbnail width that a target's query asks for with w: nothing without w, 0 when
// its value is no width of kThumbnailWidths (answered 400).
std::optional<int> ThumbnailWidthAsked(std::string_view target);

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

// The JSON reply of a data-set list: {"result":[{NAME:[ROW,...],...}]}, each ROW as
// RowJson writes it.
std::string DataSetListJson(const TDataSetList& list);

// Whether an If-None-Match field value names the entity tag (a quoted digest, strong
// or weak, or "*").
bool IfNoneMatchHits(std::string_view field, std::string_view digest);

}  // namespace picserver
