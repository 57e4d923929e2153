#include "browse/picture_routes.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/text.h"

namespace picserver {

namespace {

using ordered_json = nlohmann::ordered_json;

const char kJsonContentType[] = "application/json";

struct TRoute {
  const char* Name;
  std::size_t ArgumentCount;
};
constexpr TRoute kRoutes[] = {{"hash", 1}, {"fullname", 1}, {"key", 2}, {"keyid", 1}, {"all", 0}};

// The path part of a request target split into decoded segments; nothing for a
// malformed escape. The query and fragment take no part in routing.
std::optional<std::vector<std::string>> PathSegments(std::string_view target) {
  target = PathOf(target);
  std::vector<std::string> segments;
  if (target.empty() || target.front() != '/') return segments;
  target.remove_prefix(1);
  segments.reserve(static_cast<std::size_t>(std::count(target.begin(), target.end(), '/')) + 1);
  while (true) {
    auto end = target.find('/');
    auto decoded = DecodePathSegment(target.substr(0, end));
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return segments;
}

// A thumbnail's entity tag: its picture's and its width's.
std::string ThumbnailTag(const std::string& digest, int width) { return digest + "-w" + std::to_string(width); }

// A picture's reply: 404 without a row; with an entity tag, 304 when the client holds
// it already; a single satisfiable byte range 206, one past the end 416.
TWebResponse PictureReply(std::optional<TStoredPicture> picture, const TWebRequest& request, const std::string& tag) {
  if (!picture) return ErrorReply(404, "picture not found");
  TWebResponse response;
  response.ContentType = picture->ContentType;
  // Room for every field a picture's reply may carry, so that the list is made once.
  response.Headers.reserve(3);
  response.Headers.emplace_back("Accept-Ranges", "bytes");
  if (!tag.empty()) {
    std::string quoted;
    quoted.reserve(tag.size() + 2);
    quoted.append(1, '"').append(tag).append(1, '"');
    response.Headers.emplace_back("ETag", std::move(quoted));
    if (!request.IfNoneMatch.empty() && IfNoneMatchHits(request.IfNoneMatch, tag)) {
      // The length stays that of the picture, as a 304 must not announce another.
      response.Status = 304;
      response.OmitBody = true;
      response.PartLength = picture->Size;
      if (picture->File.IsOpen())
        response.File = std::move(picture->File);
      else
        response.Picture = std::move(picture->Bytes);
      return response;
    }
  }
  TByteRange range;
  // A range is answered only while it still names the client's copy: If-Range with
  // another tag (or a date, which a digest tag cannot be checked against) gets it whole.
  if (!request.Range.empty() && (request.IfRange.empty() || (!tag.empty() && request.IfRange == "\"" + tag + "\"")))
    range = ParseRange(request.Range, picture->Size);
  if (range.Status == 416) {
    auto refused = ErrorReply(416, "range not satisfiable");
    refused.Headers = std::move(response.Headers);
    refused.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(picture->Size));
    return refused;
  }
  if (range.Status == 206) {
    response.Status = 206;
    response.Headers.emplace_back("Content-Range", "bytes " + std::to_string(range.Offset) + "-" +
                                                       std::to_string(range.Offset + range.Length - 1) + "/" +
                                                       std::to_string(picture->Size));
  } else {
    range.Offset = 0;
    range.Length = picture->Size;
  }
  response.PartOffset = range.Offset;
  response.PartLength = range.Length;
  if (picture->File.IsOpen())
    response.File = std::move(picture->File);
  else
    response.Picture = std::move(picture->Bytes);
  return response;
}

// The type the existing clients compare exactly ("jpg", not "jpeg"), whatever the bytes.
const char kLegacyPictureType[] = "image/jpg";

// A stored picture's reply (not a thumbnail's), in the type the settings choose.
TWebResponse StoredPictureReply(std::optional<TStoredPicture> picture, const TWebRequest& request,
                                const std::string& tag, const TWebSettings& settings) {
  if (picture && !settings.PictureTypeByContent) picture->ContentType = kLegacyPictureType;
  return PictureReply(std::move(picture), request, tag);
}

// A picture that is too large is not one that cannot be read: 422 tells them apart.
TWebResponse ThumbnailFailure(const TThumbnailUnreadable& failure) {
  const bool tooLarge = dynamic_cast<const TThumbnailTooLarge*>(&failure) != nullptr;
  return ErrorReply(tooLarge ? 422 : 415, std::string("cannot make a thumbnail: ") + failure.what());
}

TWebResponse ListReply(const TDataSetList& list, const TInvocationMetadata& metadata) {
  TWebResponse response;
  if (metadata.ResponseContent) {
    response.ContentType = metadata.ResponseContentType;
    response.Body = *metadata.ResponseContent;
  } else {
    response.ContentType = kJsonContentType;
    response.Body = DataSetListJson(list);
  }
  return response;
}

TWebResponse ThumbnailReply(const std::string& digest, int width, const TWebRequest& request,
                            const TWebSettings& settings) {
  if (!IsThumbnailWidth(width)) return ErrorReply(400, "w must be 160, 320 or 640");
  const TThumbnailCache& cache = settings.Thumbnails;
  std::string tag = ThumbnailTag(UpperAscii(digest), width);
  std::optional<TThumbnailFound> found;
  try {
    found = GetImage(settings.SendFileFrom).thumbnail(digest, width, cache);
  } catch (const TThumbnailUnreadable& failure) {
    return ThumbnailFailure(failure);
  }
  if (!found || found->Kept) return PictureReply(found ? std::move(found->Kept) : std::nullopt, request, tag);
  TWebResponse later = ErrorReply(503, "too many thumbnails are being made; try again shortly");
  later.Headers.emplace_back("Retry-After", "2");
  later.Deferred = [found = std::make_shared<TThumbnailFound>(std::move(*found)), width, &cache, request,
                    tag = std::move(tag)]() -> TWebResponse {
    try {
      return PictureReply(GetImage::makeThumbnail(*found, width, cache), request, tag);
    } catch (const TThumbnailUnreadable& failure) {
      return ThumbnailFailure(failure);
    } catch (...) {
      return FailureReply(std::current_exception());
    }
  };
  return later;
}

TWebResponse Call(const TWebRoute& route, const TWebRequest& request, const TWebSettings& settings) {
  const std::string& method = route.Name;
  const std::vector<std::string>& args = route.Arguments;
  if (method == "hash") {
    if (auto width = ThumbnailWidthAsked(request.Target)) return ThumbnailReply(args[0], *width, request, settings);
    // The digest names the content, so it is a sound entity tag; the test word is not.
    std::string tag = args[0] == "test" ? std::string() : UpperAscii(args[0]);
    return StoredPictureReply(GetImage(settings.SendFileFrom).hash(args[0]), request, tag, settings);
  }
  GetImage methods(settings.SendFileFrom);
  if (method == "fullname") return StoredPictureReply(methods.fullname(args[0]), request, {}, settings);
  if (method == "key") {
    auto list = methods.key(args[0], args[1]);
    return ListReply(list, methods.Metadata());
  }
  if (method == "keyid") {
    auto list = methods.keyid(args[0]);
    return ListReply(list, methods.Metadata());
  }
  TWebResponse response;
  response.ContentType = kJsonContentType;
  response.Stream = methods.all(*settings.Scans);
  return response;
}

}  // namespace

std::optional<int> ThumbnailWidthAsked(std::string_view target) {
  auto text = QueryValue(target, "w");
  if (!text) return std::nullopt;
  if (text->empty() || text->size() > 4 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const int width = std::stoi(*text);
  return IsThumbnailWidth(width) ? width : 0;
}

TWebResponse AnswerPictureRoute(const TWebRoute& route, const TWebRequest& request, const TWebSettings& settings) {
  try {
    return Call(route, request, settings);
  } catch (const TScansBusy& busy) {
    auto response = ErrorReply(503, busy.what());
    response.Headers.emplace_back("Retry-After", "1");
    return response;
  } catch (const TPictureGone& gone) {
    // The row is there but its picture is not: for the client as if there were no row;
    // the reason is the operator's.
    logMessage(std::string("browse: ") + gone.what());
    return ErrorReply(404, "picture not found");
  }
}

std::optional<TWebResponse> AnswerKnownPicture(TWebRoute route, const TWebRequest& request,
                                               const TWebSettings& settings) {
  if (route.Status != 200 || route.Name != "hash" || route.Arguments[0] == "test") return std::nullopt;
  try {
    GetImage methods(settings.SendFileFrom);
    // sha1sum prints lower case; the catalogue holds digests upper-case.
    std::string digest = std::move(route.Arguments[0]);
    MakeUpperAscii(digest);
    if (auto width = ThumbnailWidthAsked(request.Target)) {
      if (*width == 0 || !settings.Thumbnails.Keeps()) return std::nullopt;
      auto thumbnail = methods.thumbnailKnown(digest, *width, settings.Thumbnails);
      if (!thumbnail) return std::nullopt;
      return PictureReply(std::move(thumbnail), request, ThumbnailTag(digest, *width));
    }
    if (request.Target.find('?') != std::string::npos) return std::nullopt;
    auto picture = methods.hashKnown(digest);
    if (!picture) return std::nullopt;
    return StoredPictureReply(std::move(picture), request, digest, settings);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string DataSetListJson(const TDataSetList& list) {
  ordered_json sets = ordered_json::object();
  for (const auto& set : list) {
    ordered_json rows = ordered_json::array();
    for (const auto& row : set.Packet.Rows) rows.push_back(RowJson(row));
    sets[set.Name] = std::move(rows);
  }
  ordered_json reply = ordered_json::object();
  reply["result"] = ordered_json::array({std::move(sets)});
  return JsonText(reply);
}

bool IfNoneMatchHits(std::string_view field, std::string_view digest) {
  std::size_t i = 0;
  while (i < field.size()) {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == ',')) ++i;
    if (i >= field.size()) break;
    if (field[i] == '*') return true;
    if (field.substr(i, 2) == "W/") i += 2;
    if (i < field.size() && field[i] == '"') {
      auto close = field.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      if (field.substr(i + 1, close - i - 1) == digest) return true;
      i = close + 1;
    } else {
      // Not an entity tag: skip to the next list element.
      auto comma = field.find(',', i);
      if (comma == std::string_view::npos) break;
      i = comma;
    }
  }
  return false;
}

TByteRange ParseRange(std::string_view field, std::uint64_t size) {
  TByteRange whole;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!field.empty() && blank(field.front())) field.remove_prefix(1);
  while (!field.empty() && blank(field.back())) field.remove_suffix(1);
  if (field.substr(0, 6) != "bytes=") return whole;
  field.remove_prefix(6);
  // Several ranges would need a multipart body; the whole picture is a valid answer.
  if (field.find(',') != std::string_view::npos) return whole;
  auto dash = field.find('-');
  if (dash == std::string_view::npos) return whole;
  auto number = [](std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view first = field.substr(0, dash), last = field.substr(dash + 1);
  std::uint64_t from = 0, to = 0;
  TByteRange range;
  range.Status = 206;
  if (first.empty()) {
    // A suffix: the last bytes.
    if (!number(last, to)) return whole;
    if (to == 0 || size == 0) return {416, 0, 0};
    range.Length = std::min(to, size);
    range.Offset = size - range.Length;
    return range;
  }
  if (!number(first, from)) return whole;
  if (last.empty()) {
    to = size ? size - 1 : 0;
  } else {
    if (!number(last, to)) return whole;
    if (to < from) return whole;
  }
  if (from >= size) return {416, 0, 0};
  to = std::min(to, size - 1);
  range.Offset = from;
  range.Length = to - from + 1;
  return range;
}

TWebRoute MatchWebRoute(std::string_view target) {
  TWebRoute result;
  auto segments = PathSegments(target);
  if (!segments) {
    result.Status = 400;
    return result;
  }
  if (segments->size() >= 2 && SameTextAscii((*segments)[0], "GetImage")) {
    for (const auto& candidate : kRoutes) {
      if (SameTextAscii((*segments)[1], candidate.Name) && segments->size() == 2 + candidate.ArgumentCount) {
        result.Status = 200;
        result.Name = candidate.Name;
        segments->erase(segments->begin(), segments->begin() + 2);
        result.Arguments = std::move(*segments);
        break;
      }
    }
  }
  return result;
}

}  // namespace picserver
