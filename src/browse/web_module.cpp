/*
 * Passes a request through the login, when the settings hold one, and then to the page or picture
 * routes. Known pictures have a shorter path, which gives nothing whenever the full one must
 * decide. Exceptions thrown by a route end as replies here.
 */
#include "browse/web_module.h"

#include <exception>

#include "browse/browse_login.h"
#include "browse/web_page.h"

namespace picserver {

namespace {

bool ReadsOnly(const TWebRequest& request) { return request.Method == "GET" || request.Method == "HEAD"; }

}  // namespace

const TWebSettings& TDataModule1::DefaultWebSettings() {
  static const TWebSettings defaults;
  return defaults;
}

std::optional<TWebResponse> TDataModule1::AnswerKnownPicture(const TWebRequest& request) {
  if (!ReadsOnly(request)) return std::nullopt;
  if (FSettings.Login && !FSettings.Login->AdmitsAtOnce(request)) return std::nullopt;
  return picserver::AnswerKnownPicture(MatchWebRoute(request.Target), request, FSettings);
}

TWebResponse TDataModule1::HandleRequest(const TWebRequest& request) {
  if (FSettings.Login) {
    const TWebSettings& settings = FSettings;
    // The callback captures the settings and builds its own module, so it does not depend on this
    // one's lifetime. An empty result means the request goes on to Route below.
    auto instead = FSettings.Login->Gate(
        request, [&settings](const TWebRequest& admitted) { return TDataModule1(settings).Route(admitted); });
    if (instead) return std::move(*instead);
  }
  return Route(request);
}

TWebResponse TDataModule1::Route(const TWebRequest& request) {
  const bool page = WebPageClaims(request.Target);
  TWebRoute route;
  if (!page) {
    route = MatchWebRoute(request.Target);
    if (route.Status == 400) return ErrorReply(400, "malformed escape in the request path");
    if (route.Status != 200) return ErrorReply(404, "no such route");
  }
  // Checked after matching, so a POST to an unknown picture path gets 404, not 405.
  if (!ReadsOnly(request)) return MethodNotAllowedReply("GET, HEAD");
  try {
    return page ? AnswerWebPage(request) : AnswerPictureRoute(route, request, FSettings);
  } catch (...) {
    return FailureReply(std::current_exception());
  }
}

}  // namespace picserver
