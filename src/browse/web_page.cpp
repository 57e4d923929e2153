#include "browse/web_page.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "browse/web_assets.h"
#include "common/ole_date.h"

namespace picserver {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int kDefaultBills = 20, kMostBills = 100;
constexpr int kDefaultRows = 60, kMostRows = 500;

// The catalogue could not answer: the page tells this apart from an empty answer.
TWebResponse Unreachable() { return ErrorReply(503, "the catalogue cannot be reached"); }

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
  return ErrorReply(404, "no such file");
}

// A count from the query: the default when absent, nothing when it is not a number
// from 1 to most.
std::optional<int> Count(const TWebRequest& request, std::string_view name, int fallback, int most, int least = 1) {
  auto text = QueryValue(request.Target, name);
  if (!text) return fallback;
  if (text->empty() || text->size() > 9 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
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
  return JsonText(ordered_json::array({bill.Newest, bill.KeyID, bill.Action}));
}

std::optional<TBillOrder> ParseCursor(const std::string& text) {
  auto value = ordered_json::parse(text, nullptr, false);
  if (!value.is_array() || value.size() != 3 || !value[0].is_number() || !value[1].is_string() || !value[2].is_string())
    return std::nullopt;
  return TBillOrder{-value[0].get<double>(), value[1].get<std::string>(), value[2].get<std::string>()};
}

// A day "YYYY-MM-DD" as the OLE dates of its first moment and of the next day's.
std::optional<std::pair<double, double>> DayOf(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  TDateTimeParts parts;
  parts.Year = std::stoi(std::string(text.substr(0, 4)));
  parts.Month = std::stoi(std::string(text.substr(5, 2)));
  parts.Day = std::stoi(std::string(text.substr(8, 2)));
  if (parts.Year < 100 || parts.Month < 1 || parts.Month > 12 || parts.Day < 1) return std::nullopt;
  const double first = EncodeOleDate(parts);
  // A day past the month's end (2024-02-30) would come back as another date.
  if (DecodeOleDate(first) != parts) return std::nullopt;
  return std::pair{first, first + 1};
}

// What a list of bills is narrowed to: a shop, a user (each exact), the day of the
// bill's newest picture.
struct TBillFilter {
  std::optional<std::string> Shop, User;
  std::optional<std::pair<double, double>> Day;

  bool Takes(const PictureRecord& row) const {
    return (!Shop || row.F_ShopID == *Shop) && (!User || row.F_UserID == *User);
  }
};

TWebResponse Bills(const TWebRequest& request) {
  auto limit = Count(request, "limit", kDefaultBills, kMostBills);
  if (!limit) return ErrorReply(400, "limit must be a number from 1 to " + std::to_string(kMostBills));
  std::optional<TBillOrder> after;
  if (auto before = QueryValue(request.Target, "before"); before && !before->empty()) {
    after = ParseCursor(*before);
    if (!after) return ErrorReply(400, "before must be a cursor from an earlier answer's next");
  }
  TBillFilter filter;
  if (auto shop = QueryValue(request.Target, "shop"); shop && !shop->empty()) filter.Shop = *shop;
  if (auto user = QueryValue(request.Target, "user"); user && !user->empty()) filter.User = *user;
  if (auto date = QueryValue(request.Target, "date"); date && !date->empty()) {
    filter.Day = DayOf(*date);
    if (!filter.Day) return ErrorReply(400, "date must be a day as YYYY-MM-DD");
  }
  // Bills are met from the newest pictures down, through the index on F_Datetime, and
  // each bill met is counted through the index of its key: a page reads the rows down to
  // a little past its last bill, not the whole table (a shop or user narrows the rows
  // read on the way). A bill's newest picture is where the walk first meets it, unless
  // it lies before the cursor (listed on an earlier page), which its own count tells.
  // The list is made per request, so a bill filed a moment ago is in it.
  using TBillId = std::pair<std::string, std::string>;
  std::map<TBillId, TBill> bills;  // every bill of the keys read so far
  std::set<std::string> keysRead;
  // False when the catalogue cannot be read.
  const auto readKey = [&](const std::string& key) {
    if (keysRead.contains(key)) return true;
    auto groups = TQueryHelp::GetBillGroups(key, filter.Shop.value_or(""), filter.User.value_or(""));
    if (!groups) return false;
    keysRead.insert(key);
    // A missing action and an empty one read alike, so their groups are one bill.
    for (const auto& group : groups->Rows) {
      auto& bill = bills[{group.F_KeyID, group.F_Action}];
      bill.Newest = bill.Pictures == 0 ? group.F_Datetime : std::max(bill.Newest, group.F_Datetime);
      bill.KeyID = group.F_KeyID;
      bill.Action = group.F_Action;
      bill.Pictures += group.F_Size;
    }
    return true;
  };
  const std::size_t wanted = static_cast<std::size_t>(*limit) + 1;
  std::vector<const TBill*> ordered;  // the bills of the list after the cursor, as met
  std::set<TBillId> met;
  // Meets the bills of rows (newest first); true once no later row can bring a bill
  // among the first `wanted` (the walk has passed the newest date of the last of them,
  // or the start of the day asked for). oUnreachable: the catalogue could not be read.
  const auto meet = [&](const std::vector<PictureRecord>& rows, bool& oUnreachable) {
    std::optional<double> last;
    for (const auto& row : rows) {
      if ((last && row.F_Datetime < *last) || (filter.Day && row.F_Datetime < filter.Day->first)) return true;
      if (!met.insert({row.F_KeyID, row.F_Action}).second) continue;
      if (!readKey(row.F_KeyID)) {
        oUnreachable = true;
        return true;
      }
      auto it = bills.find({row.F_KeyID, row.F_Action});
      if (it == bills.end()) continue;  // gone since
      const TBill& bill = it->second;
      if (filter.Day && (bill.Newest < filter.Day->first || bill.Newest >= filter.Day->second)) continue;
      if (after && !(OrderOf(bill) > *after)) continue;
      ordered.push_back(&bill);
      if (ordered.size() == wanted) last = bill.Newest;
    }
    return false;
  };
  std::optional<double> bound;
  if (after) bound = -std::get<0>(*after);
  if (filter.Day) bound = bound ? std::min(*bound, filter.Day->second) : filter.Day->second;
  // A few rows per bill at first, twice as many each time that does not fill the page;
  // each round walks again from the top (the counts read are kept).
  bool unreachable = false;
  for (std::size_t batch = 4 * wanted;; batch *= 2) {
    auto rows = TQueryHelp::GetNewestRows(bound, batch, filter.Shop.value_or(""), filter.User.value_or(""));
    if (!rows) return Unreachable();
    ordered.clear();
    met.clear();
    const bool done = meet(rows->Rows, unreachable);
    if (unreachable) return Unreachable();
    if (done) break;
    if (rows->Rows.size() < batch) {
      // Every dated row met: bills whose pictures have no date come last.
      if (!filter.Day) {
        auto undated = TQueryHelp::GetUndatedRows();
        if (!undated) return Unreachable();
        meet(undated->Rows, unreachable);
        if (unreachable) return Unreachable();
      }
      break;
    }
  }
  std::sort(ordered.begin(), ordered.end(), [](const TBill* a, const TBill* b) { return OrderOf(*a) < OrderOf(*b); });
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < ordered.size() && i < static_cast<std::size_t>(*limit); ++i) {
    const TBill& bill = *ordered[i];
    // Shop, user and cover come from the bill's newest picture, read through the
    // statement of /GetImage/keyid (the key's index).
    auto rows = TQueryHelp::GetBill(bill.KeyID);
    if (!rows) return Unreachable();
    const PictureRecord* newest = nullptr;
    for (const auto& row : rows->Rows)
      if (row.F_Action == bill.Action && filter.Takes(row) && (!newest || row.F_Datetime > newest->F_Datetime))
        newest = &row;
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
  return JsonReply(200, body);
}

// The catalogue's rows of a picture, each naming a bill it belongs to.
TWebResponse Picture(const TWebRequest& request) {
  auto digest = QueryValue(request.Target, "digest");
  if (!digest || digest->size() != 40 ||
      !std::all_of(digest->begin(), digest->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return ErrorReply(400, "digest must be 40 hexadecimal digits");
  std::string upper = *digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto rows = TQueryHelp::GetByHash(upper);
  if (!rows) return Unreachable();
  if (rows->Rows.empty()) return ErrorReply(404, "no such picture");
  ordered_json list = ordered_json::array();
  for (const auto& row : rows->Rows) list.push_back(RowJson(row));
  return JsonReply(200, {{"digest", upper}, {"rows", std::move(list)}});
}

TWebResponse Bill(const TWebRequest& request) {
  auto key = QueryValue(request.Target, "key");
  if (!key || key->empty()) return ErrorReply(400, "key is missing");
  auto action = QueryValue(request.Target, "action");
  if (action && action->empty()) action.reset();
  auto limit = Count(request, "limit", kDefaultRows, kMostRows);
  if (!limit) return ErrorReply(400, "limit must be a number from 1 to " + std::to_string(kMostRows));
  auto offset = Count(request, "offset", 0, 100'000'000, 0);
  if (!offset) return ErrorReply(400, "offset must be a number from 0");
  // The statements of /GetImage/key and /GetImage/keyid, so the order is theirs.
  auto packet = TQueryHelp::GetBill(*key, action);
  if (!packet) return Unreachable();
  if (packet->Rows.empty()) return ErrorReply(404, "no such bill");
  ordered_json rows = ordered_json::array();
  for (std::size_t i = static_cast<std::size_t>(*offset);
       i < packet->Rows.size() && rows.size() < static_cast<std::size_t>(*limit); ++i)
    rows.push_back(RowJson(packet->Rows[i]));
  // What the whole bill says of itself, whichever page is asked: a page alone would
  // give the dates of its own pictures.
  std::set<std::string> shops, users, actions;
  double first = packet->Rows.front().F_Datetime, last = first;
  for (const auto& row : packet->Rows) {
    shops.insert(row.F_ShopID);
    users.insert(row.F_UserID);
    actions.insert(row.F_Action);
    first = std::min(first, row.F_Datetime);
    last = std::max(last, row.F_Datetime);
  }
  ordered_json about = {{"ShopIDs", shops},
                        {"UserIDs", users},
                        {"Actions", actions},
                        {"First", FormatOleDate(first, 'T')},
                        {"Last", FormatOleDate(last, 'T')}};
  ordered_json body = {{"KeyID", *key},
                       {"Action", action ? ordered_json(*action) : ordered_json(nullptr)},
                       {"total", packet->Rows.size()},
                       {"offset", *offset},
                       {"about", std::move(about)},
                       {"rows", std::move(rows)}};
  return JsonReply(200, body);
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
  if (path == "/api/bills") return Bills(request);
  if (path == "/api/bill") return Bill(request);
  if (path == "/api/picture") return Picture(request);
  return ErrorReply(404, "no such route");
}

}  // namespace picserver
