/*
 * Turns request targets into decoded values, and catalogue rows, messages and exceptions into
 * JSON. The error helpers build on one another: a failure becomes an error object, then a reply
 * whose body passes through one serializer, so its handling of bad bytes holds for every reply
 * built here. Query values share the percent decoder of path segments, after a step of their own
 * for '+'. No state is kept between calls.
 */
#include "browse/web_message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/ole_date.h"

namespace picserver {

using ordered_json = nlohmann::ordered_json;

// The result points into target's characters, so it must not outlive them.
std::string_view PathOf(std::string_view target) {
  // One pass over the target (find_first_of would search the set for every character).
  const auto end = std::find_if(target.begin(), target.end(), [](char c) { return c == '?' || c == '#'; });
  return target.substr(0, static_cast<std::size_t>(end - target.begin()));
}

// Names are compared as sent, undecoded, and the first match wins: "/a?w=320&w=64" gives "320" for
// "w". A name without '=' gives an empty value.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  auto query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    auto equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      std::string value(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
      // Must come before decoding, so that "%2B" still ends as a real '+' while a bare '+' becomes
      // a blank.
      std::replace(value.begin(), value.end(), '+', ' ');
      auto decoded = DecodePathSegment(value);
      return decoded ? *decoded : std::string();
    }
    // After the last pair end is npos, and npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> DecodePathSegment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Most segments hold no escape: up to the first one they are taken whole, not a
  // character at a time.
  const std::size_t first = segment.find('%');
  if (first == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  out.append(segment.substr(0, first));
  for (std::size_t i = first; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: "%4" is refused since 0 + 2 >= 2, while "%41"
    // passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= segment.size()) return std::nullopt;
    int high = hex(segment[i + 1]), low = hex(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits, so decoded output is never decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

ordered_json RowJson(const PictureRecord& row) {
  auto out = ordered_json::object();
  auto text = [&](TPictureField field, const std::string& value) {
    // The enum's value indexes the name table, so the two must keep the same order.
    auto name = std::string(kPictureFieldNames[static_cast<int>(field)]);
    if (row.IsNull(field))
      out[name] = nullptr;
    else
      out[name] = value;
  };
  text(TPictureField::F_AUTOID, row.F_AUTOID);
  text(TPictureField::F_FullName, row.F_FullName);
  text(TPictureField::F_Hash, row.F_Hash);
  if (row.IsNull(TPictureField::F_Size))
    out["F_Size"] = nullptr;
  else
    out["F_Size"] = row.F_Size;
  text(TPictureField::F_Name, row.F_Name);
  text(TPictureField::F_Action, row.F_Action);
  if (row.IsNull(TPictureField::F_Datetime))
    out["F_Datetime"] = nullptr;
  else
    out["F_Datetime"] = FormatOleDate(row.F_Datetime, 'T');
  text(TPictureField::F_BaseDir, row.F_BaseDir);
  text(TPictureField::F_KeyID, row.F_KeyID);
  text(TPictureField::F_UserID, row.F_UserID);
  text(TPictureField::F_ShopID, row.F_ShopID);
  return out;
}

std::string JsonText(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

TWebResponse JsonReply(int status, const ordered_json& body) {
  TWebResponse response;
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = JsonText(body);
  return response;
}

TWebResponse ErrorReply(int status, std::string_view message) {
  return JsonReply(status, ordered_json{{"error", message}});
}

TWebResponse MethodNotAllowedReply(std::string_view allow) {
  TWebResponse response = ErrorReply(405, "method not allowed");
  response.Headers.emplace_back("Allow", std::string(allow));
  return response;
}

TWebResponse FailureReply(std::exception_ptr failure) {
  // A library's text may name the catalogue's server, a statement or a path on this
  // machine: the operator reads it, the client does not.
  std::string reason = "internal error";
  // Rethrowing recovers the exception's type; failure must not be null. TClientError derives from
  // std::exception, so its handler has to stand before the general one, or its text would be
  // logged and withheld from the client.
  try {
    std::rethrow_exception(failure);
  } catch (const TClientError& error) {
    return ErrorReply(500, error.what());
  } catch (const TCatalogueError& error) {
    logMessage(std::string("browse: ") + error.what());
    reason = "catalogue query failed";
  } catch (const std::exception& error) {
    logMessage(std::string("browse: ") + error.what());
  } catch (...) {
    logMessage("browse: unknown error");
  }
  return ErrorReply(500, reason);
}

}  // namespace picserver
