#pragma once
// The web page of the browsing service and the JSON routes it reads besides the
// /GetImage/ ones. Private to browse/; runs on the workers (the /api/ routes block on
// the catalogue).
//
//   /                      the page (index.html)
//   /ui/{file}             its style sheet and script, built into the binary
//   /api/bills?limit=&before=
//                          the newest bills by their newest picture's F_Datetime
//   /api/bill?key=&action=&offset=&limit=
//                          a bill's rows in catalogue order (action optional)

#include <string_view>

#include "browse/web_message.h"

namespace picserver {

// Whether target's path is the page, one of its files, or an /api/ route.
bool WebPageClaims(std::string_view target);
// The reply to a GET or HEAD that WebPageClaims took. Raises only for a failure outside
// the catalogue (which is answered 503), for the router's error policy.
TWebResponse AnswerWebPage(const TWebRequest& request);

}  // namespace picserver
