/*
 * Checks that segment decoding, route matching and the real request handler agree on one arbitrary
 * request target. The input is first decoded as a single segment, then matched as a complete
 * target, and the match predicts the status the handler must give. A matched route is rebuilt from
 * its decoded arguments and matched again.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browse/web_module.h"
#include "browse/web_page.h"
#include "fuzz_targets.h"

namespace picserver::fuzz {

namespace {

[[noreturn]] void Broken(const char* pvWhat) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", pvWhat);
  std::abort();
}

// Every byte escaped except unreserved ones, so the result is one segment whatever it holds.
std::string PercentEncoded(std::string_view aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : aText) {
    // char may be signed, and a negative value would index outside kHex. As unsigned, 0xE9 splits
    // into 14 and 9 and gives %E9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Repeats the argument counts of the route table, so a route added there needs an entry here or
// its first match aborts.
std::size_t ArgumentCount(std::string_view aRoute) {
  if (aRoute == "hash" || aRoute == "fullname" || aRoute == "keyid") return 1;
  if (aRoute == "key") return 2;
  if (aRoute == "all") return 0;
  Broken("a route name outside the route table");
}

}  // namespace

int FuzzWebRoute(const std::uint8_t* pvData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(pvData), aSize);

  if (const auto decoded = DecodePathSegment(input)) {
    if (decoded->size() > input.size()) Broken("decoding made a segment longer");
    if (input.find('%') == std::string_view::npos && *decoded != input) Broken("a segment without escapes changed");
    if (DecodePathSegment(PercentEncoded(*decoded)) != decoded) Broken("an encoded segment does not decode back");
  }

  const auto route = MatchWebRoute(input);
  if (route.Status != 200 && route.Status != 400 && route.Status != 404) Broken("a route status outside 200/400/404");
  if (route.Status != 200 && (!route.Name.empty() || !route.Arguments.empty()))
    Broken("an unmatched route carries a name or arguments");

  // Another method stops before any catalogue access, so the handler runs here for real.
  TWebRequest post;
  post.Method = "POST";
  post.Target = std::string(input);
  const auto reply = TDataModule1().HandleRequest(post);
  // The page's own paths are refused the same way, before any route is looked at.
  const bool page = WebPageClaims(input);
  // A matched route or a page path must give 405 for POST; otherwise the route's own 400 or 404
  // must come back.
  if (reply.Status != (route.Status == 200 || page ? 405 : route.Status)) Broken("the handler and the route disagree");
  if (route.Status != 200) return 0;

  if (route.Arguments.size() != ArgumentCount(route.Name)) Broken("a route with the wrong number of arguments");
  // The rebuilt target may be spelled differently from the input, so the routes are compared by
  // name and arguments, not the target strings.
  std::string rebuilt = "/GetImage/" + route.Name;
  for (const auto& argument : route.Arguments) rebuilt += "/" + PercentEncoded(argument);
  const auto again = MatchWebRoute(rebuilt);
  if (again.Status != 200 || again.Name != route.Name || again.Arguments != route.Arguments)
    Broken("a rebuilt target routes differently");
  return 0;
}

}  // namespace picserver::fuzz
