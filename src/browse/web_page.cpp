#include "browse/web_page.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "browse/row_json.h"
#include "browse/web_assets.h"
#include "common/ole_date.h"

namespace picserver {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int kDefaultBills = 20, kMostBills = 100;
constexpr int kDefaultRows = 60, kMostRows = 500;

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

TWebResponse Json(int status, const ordered_json& body) {
  TWebResponse response;
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return response;
}

TWebResponse Error(int status, const std::string& message) { return Json(status, {{"error", message}}); }

// The catalogue could not answer: the page tells this apart from an empty answer.
TWebResponse Unreachable() { return Error(503, "the catalogue cannot be reached"); }

const char* TypeOf(std::string_view name) {
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

TWebResponse Asset(std::string_view name) {
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    if (kWebAssets[i].Name != name) continue;
    TWebResponse response;
    response.ContentType = TypeOf(name);
    response.Body = std::string(kWebAssets[i].Bytes);
    // The files change with the binary: a browser asks again rather than keep a stale one.
    response.Headers.emplace_back("Cache-Control", "no-cache");
    response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
  }
  return Error(404, "no such file");
}

// A count from the query: the default when absent, nothing when it is not a number
// from 1 to most.
std::optional<int> Count(const TWebRequest& request, std::string_view name, int fallback, int most, int least = 1) {
  auto text = QueryValue(request.Target, name);
  if (!text) return fallback;
  if (text->empty() || text->size() > 9 || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int value = std::stoi(*text);
  if (value < least || value > most) return std::nullopt;
  return value;
}

struct TBill {
  std::string KeyID, Action;
  double Newest = 0;  // the date of its newest picture
  long long Pictures = 0;
};

// Bills in the order of the list: newest picture first, then key and action, so that
// a cursor names one place in it.
using TBillOrder = std::tuple<double, std::string, std::string>;
TBillOrder OrderOf(const TBill& bill) { return {-bill.Newest, bill.KeyID, bill.Action}; }

// The cursor of a place in the list: the bill's newest date, key and action.
std::string Cursor(const TBill& bill) {
  // The date as its OLE number, which JSON carries exactly.
  return ordered_json::array({bill.Newest, bill.KeyID, bill.Action})
      .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<TBillOrder> ParseCursor(const std::string& text) {
  auto value = ordered_json::parse(text, nullptr, false);
  if (!value.is_array() || value.size() != 3 || !value[0].is_number() || !value[1].is_string() || !value[2].is_string())
    return std::nullopt;
  return TBillOrder{-value[0].get<double>(), value[1].get<std::string>(), value[2].get<std::string>()};
}

TWebResponse Bills(const TWebRequest& request) {
  auto limit = Count(request, "limit", kDefaultBills, kMostBills);
  if (!limit) return Error(400, "limit must be a number from 1 to " + std::to_string(kMostBills));
  std::optional<TBillOrder> after;
  if (auto before = QueryValue(request.Target, "before"); before && !before->empty()) {
    after = ParseCursor(*before);
    if (!after) return Error(400, "before must be a cursor from an earlier answer's next");
  }
  // The catalogue groups its rows, so a request carries one row per bill rather than
  // the whole table; the order and paging are done here, alike on every backend. The
  // list is made per request, so a bill filed a moment ago is in it.
  auto groups = TQueryHelp::GetData({"select F_KeyID, F_Action, MAX(F_Datetime) as F_Datetime, COUNT(*) as F_Size "
                                     "From LC_PHOTOLIST group by F_KeyID, F_Action",
                                     {}});
  if (!groups) return Unreachable();
  // A missing action and an empty one read alike, so their groups are one bill.
  std::map<std::pair<std::string, std::string>, TBill> bills;
  for (const auto& group : groups->Rows) {
    auto& bill = bills[{group.F_KeyID, group.F_Action}];
    bill.Newest = bill.Pictures == 0 ? group.F_Datetime : std::max(bill.Newest, group.F_Datetime);
    bill.KeyID = group.F_KeyID;
    bill.Action = group.F_Action;
    bill.Pictures += group.F_Size;
  }
  std::vector<const TBill*> ordered;
  for (const auto& [key, bill] : bills)
    if (!after || OrderOf(bill) > *after) ordered.push_back(&bill);
  std::sort(ordered.begin(), ordered.end(), [](const TBill* a, const TBill* b) { return OrderOf(*a) < OrderOf(*b); });
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < ordered.size() && i < static_cast<std::size_t>(*limit); ++i) {
    const TBill& bill = *ordered[i];
    // Shop, user and cover come from the bill's newest picture, read through the
    // statement of /GetImage/keyid (the key's index).
    auto rows = TQueryHelp::GetData({"select * From LC_PHOTOLIST where F_KeyID=:v1", {bill.KeyID}});
    if (!rows) return Unreachable();
    const PictureRecord* newest = nullptr;
    for (const auto& row : rows->Rows)
      if (row.F_Action == bill.Action && (!newest || row.F_Datetime > newest->F_Datetime)) newest = &row;
    // Gone since it was counted: the bill is listed without them.
    const PictureRecord none;
    if (!newest) newest = &none;
    list.push_back({{"KeyID", bill.KeyID},
                    {"Action", bill.Action},
                    {"ShopID", newest->F_ShopID},
                    {"UserID", newest->F_UserID},
                    {"Pictures", bill.Pictures},
                    {"Newest", FormatOleDate(bill.Newest, 'T')},
                    {"Cover", newest->F_Hash}});
  }
  ordered_json body = {{"bills", std::move(list)}, {"next", nullptr}};
  if (ordered.size() > static_cast<std::size_t>(*limit)) body["next"] = Cursor(*ordered[*limit - 1]);
  return Json(200, body);
}

TWebResponse Bill(const TWebRequest& request) {
  auto key = QueryValue(request.Target, "key");
  if (!key || key->empty()) return Error(400, "key is missing");
  auto action = QueryValue(request.Target, "action");
  if (action && action->empty()) action.reset();
  auto limit = Count(request, "limit", kDefaultRows, kMostRows);
  if (!limit) return Error(400, "limit must be a number from 1 to " + std::to_string(kMostRows));
  auto offset = Count(request, "offset", 0, 100'000'000, 0);
  if (!offset) return Error(400, "offset must be a number from 0");
  // The statements of /GetImage/key and /GetImage/keyid, so the order is theirs.
  auto packet = action ? TQueryHelp::GetData({"select * From LC_PHOTOLIST where F_KeyID=:v1 AND F_Action=:v2", {*key, *action}})
                       : TQueryHelp::GetData({"select * From LC_PHOTOLIST where F_KeyID=:v1", {*key}});
  if (!packet) return Unreachable();
  if (packet->Rows.empty()) return Error(404, "no such bill");
  ordered_json rows = ordered_json::array();
  for (std::size_t i = static_cast<std::size_t>(*offset); i < packet->Rows.size() && rows.size() < static_cast<std::size_t>(*limit); ++i)
    rows.push_back(RowJson(packet->Rows[i]));
  ordered_json body = {{"KeyID", *key}, {"Action", action ? ordered_json(*action) : ordered_json(nullptr)},
                       {"total", packet->Rows.size()}, {"offset", *offset}, {"rows", std::move(rows)}};
  return Json(200, body);
}

}  // namespace

bool WebPageClaims(std::string_view target) {
  auto path = PathOf(target);
  return path == "/" || path.substr(0, 4) == "/ui/" || path.substr(0, 5) == "/api/";
}

TWebResponse AnswerWebPage(const TWebRequest& request) {
  auto path = PathOf(request.Target);
  if (path == "/") return Asset("index.html");
  if (path.substr(0, 4) == "/ui/") return Asset(path.substr(4));
  try {
    if (path == "/api/bills") return Bills(request);
    if (path == "/api/bill") return Bill(request);
  } catch (const std::exception& failure) {
    return Error(500, failure.what());
  }
  return Error(404, "no such route");
}

}  // namespace picserver
