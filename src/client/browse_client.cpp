#include "client/browse_client.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "client/progress_clock.h"
#include "common/paths.h"
#include "common/text.h"

namespace picserver::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// The server's whole reply when there is nothing to list. It is plain text and not JSON, so
// ListBill has to compare it before parsing.
constexpr std::string_view kNoBill = "未找到单子";

std::string Endpoint(const TBrowseOptions& o) { return HostPort(o.Host, o.Port); }

// One path segment with everything but the unreserved characters percent-encoded.
std::string EscapeSegment(std::string_view text) {
  std::string out;
  // Works byte by byte, and unsigned so that bytes above 127 format as two digits. "A/B" becomes
  // A%2FB, so a slash in a key cannot start a new path segment, and "图" becomes %E5%9B%BE.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// One GET on a connection of its own. Each step (resolving, connecting, sending, the
// header, the body) is bounded by the progress clock: it fails when it moves less than
// 1 KiB within the timeout, however long it has gone on before.
class TRequest {
 public:
  TRequest(const TBrowseOptions& aOptions, std::string aTarget)
      : FOptions(aOptions), FTarget(std::move(aTarget)), FClock(aOptions.Timeout) {
    FStream.expires_at(FClock.Deadline());
    tcp::resolver resolver(FIo);
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(FOptions.Host, std::to_string(FOptions.Port),
                           [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                           });
    Run();
    if (ec)
      throw EConnectionError(fmt::format("cannot connect to {}: {} (check --host)", Endpoint(FOptions), ec.message()));
    FStream.async_connect(endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) { ec = e; });
    Run();
    if (ec)
      throw EConnectionError(
          fmt::format("cannot connect to the browsing port {}: {}; is picserverd running there? "
                      "(--host, --http-port)",
                      Endpoint(FOptions), ec.message()));
    http::request<http::empty_body> request{http::verb::get, FTarget, 11};
    request.set(http::field::host, FOptions.Host);
    request.set(http::field::user_agent, "picctl");
    request.set(http::field::connection, "close");
    FClock.Restart();
    FStream.expires_at(FClock.Deadline());
    http::async_write(FStream, request, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
    Run();
    Check(ec, "sending");
    FClock.Restart();
    FHeader.header_limit(64 * 1024);
    // The body's length is judged once the header is in (ReadToFile), not by the parser.
    FHeader.body_limit(std::numeric_limits<std::uint64_t>::max());
    while (!FHeader.is_header_done()) ReadSome(FHeader);
    // The header is a step done: the body has the whole timeout again.
    FClock.Restart();
    FHeaderDone = true;
  }

  unsigned Status() const { return FHeader.get().result_int(); }

  std::string ReadText() {
    http::response_parser<http::string_body> parser(std::move(FHeader));
    parser.body_limit(64u << 20);
    while (!parser.is_done()) ReadSome(parser);
    return std::move(parser.get().body());
  }

  // The body into aFile, exactly as long as announced: a reply without a length (which
  // a cut connection would shorten unnoticed), one announcing more than the disk holds,
  // or one with bytes beyond its length is refused. aFile is left to the caller.
  std::uint64_t ReadToFile(const fs::path& aFile) {
    const auto length = FHeader.content_length();
    if (!length && !FHeader.chunked())
      throw EConnectionError(
          fmt::format("{} sent a picture without its length (Content-Length); a cut reply "
                      "could not be told from a whole one, so nothing was saved",
                      Endpoint(FOptions)));
    std::error_code spaceError;
    const fs::path dir = aFile.parent_path().empty() ? fs::path(".") : aFile.parent_path();
    const std::uint64_t room = fs::space(dir, spaceError).available;
    if (length) CheckLocalRoom(aFile, *length);
    http::response_parser<http::file_body> parser(std::move(FHeader));
    // A chunked body stops where the disk would be full rather than fill it.
    parser.body_limit(length ? *length : (spaceError ? std::numeric_limits<std::uint64_t>::max() : room));
    boost::system::error_code ec;
    // Beast's file takes the path as UTF-8 (on Windows it makes the UTF-16 form itself).
    parser.get().body().open(Utf8FromPath(aFile).c_str(), beast::file_mode::write, ec);
    if (ec) throw ELocalFileError(fmt::format("cannot create {}: {}", Utf8FromPath(aFile), ec.message()));
    try {
      while (!parser.is_done()) ReadSome(parser);
    } catch (...) {
      parser.get().body().close();
      throw;
    }
    parser.get().body().close();
    // Connection: close, so whatever came after the body is more than was announced.
    boost::system::error_code ignored;
    if (FBuffer.size() > 0 || FStream.socket().available(ignored) > 0)
      throw EConnectionError(fmt::format("{} sent more bytes than it announced", Endpoint(FOptions)));
    std::error_code sizeError;
    return fs::file_size(aFile, sizeError);
  }

  // The server's own words for a status we did not expect.
  [[noreturn]] void Unexpected() {
    std::string body = ReadText();
    std::string text = body;
    try {
      const auto json = nlohmann::json::parse(body);
      if (json.is_object() && json.contains("error") && json["error"].is_string()) text = json["error"];
    } catch (const nlohmann::json::exception&) {
    }
    throw EServerError(
        fmt::format("{} answered {} {}: {}", Endpoint(FOptions), Status(), std::string(FHeader.get().reason()), text));
  }

 private:
  void Run() {
    FIo.restart();
    FIo.run();
  }
  // One read into the parser, within what is left of the progress clock's window.
  template <class Parser>
  void ReadSome(Parser& aParser) {
    boost::system::error_code ec;
    std::size_t n = 0;
    FStream.expires_at(FClock.Deadline());
    http::async_read_some(FStream, FBuffer, aParser, [&](const boost::system::error_code& e, std::size_t count) {
      ec = e;
      n = count;
    });
    Run();
    Check(ec, "receiving");
    FClock.Moved(n);
  }
  void Check(const boost::system::error_code& ec, std::string_view what) {
    if (ec == beast::error::timeout && FClock.Trickled())
      throw EConnectionError(fmt::format("{} sent less than {} bytes in {} s: too slow to go on", Endpoint(FOptions),
                                         TProgressClock::kProgressBytes, FOptions.Timeout.count() / 1000.0));
    if (ec == beast::error::timeout && FHeaderDone)
      throw EConnectionError(
          fmt::format("{} sent nothing for {} s", Endpoint(FOptions), FOptions.Timeout.count() / 1000.0));
    if (ec == beast::error::timeout)
      throw EConnectionError(
          fmt::format("no reply from {} within {} s", Endpoint(FOptions), FOptions.Timeout.count() / 1000.0));
    if (ec == http::error::body_limit)
      throw EConnectionError(fmt::format("{} sent more than there is room for; nothing was saved", Endpoint(FOptions)));
    if (ec == http::error::partial_message)
      throw EConnectionError(fmt::format("{} closed the connection before the whole reply", Endpoint(FOptions)));
    if (ec)
      throw EConnectionError(
          fmt::format("connection to {} broke while {}: {}", Endpoint(FOptions), what, ec.message()));
  }

  TBrowseOptions FOptions;
  std::string FTarget;
  TProgressClock FClock;
  bool FHeaderDone = false;
  // Has to stay declared before FStream, which is built on it and must be destroyed first.
  asio::io_context FIo;
  beast::tcp_stream FStream{FIo};
  beast::flat_buffer FBuffer;
  http::response_parser<http::empty_body> FHeader;
};

// A missing or null field becomes an empty string, and other types keep their JSON spelling, so
// the number 12 becomes "12".
std::string Text(const nlohmann::json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

namespace {
TPictureRow RowOf(const nlohmann::json& row) {
  TPictureRow r;
  r.AutoId = Text(row, "F_AUTOID");
  r.FullName = Text(row, "F_FullName");
  r.Hash = Text(row, "F_Hash");
  r.Name = Text(row, "F_Name");
  r.Action = Text(row, "F_Action");
  r.Datetime = Text(row, "F_Datetime");
  r.BaseDir = Text(row, "F_BaseDir");
  r.KeyId = Text(row, "F_KeyID");
  r.UserId = Text(row, "F_UserID");
  r.ShopId = Text(row, "F_ShopID");
  if (const auto size = row.find("F_Size"); size != row.end() && size->is_number_integer()) r.Size = *size;
  return r;
}
}  // namespace

std::vector<TPictureRow> PictureRows(const TBrowseOptions& aOptions, const std::string& aSha1) {
  TRequest request(aOptions, "/api/picture?digest=" + EscapeSegment(aSha1));
  if (request.Status() == 404) return {};
  if (request.Status() != 200) request.Unexpected();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(request.ReadText());
  } catch (const nlohmann::json::exception& e) {
    throw EServerError(fmt::format("{} sent rows that are not JSON: {}", Endpoint(aOptions), e.what()));
  }
  std::vector<TPictureRow> rows;
  const auto list = json.find("rows");
  if (list == json.end() || !list->is_array()) return rows;
  for (const auto& row : *list)
    if (row.is_object()) rows.push_back(RowOf(row));
  return rows;
}

TBillRows ListBill(const TBrowseOptions& aOptions, const std::string& aKey, const std::optional<std::string>& aAction) {
  const std::string target = aAction ? fmt::format("/GetImage/key/{}/{}", EscapeSegment(aKey), EscapeSegment(*aAction))
                                     : fmt::format("/GetImage/keyid/{}", EscapeSegment(aKey));
  TRequest request(aOptions, target);
  if (request.Status() != 200) request.Unexpected();
  TBillRows out;
  const std::string body = request.ReadText();
  if (body == kNoBill) return out;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw EServerError(fmt::format("{} sent a list that is not JSON: {}", Endpoint(aOptions), e.what()));
  }
  // As it came, unless it would put control characters on the terminal: then re-encoded
  // with every character beyond ASCII escaped.
  out.Json = EscapeControls(body) == body ? body : json.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  const auto result = json.find("result");
  if (result == json.end() || !result->is_array()) return out;
  for (const auto& sets : *result) {
    if (!sets.is_object()) continue;
    for (const auto& [name, rows] : sets.items()) {
      if (!rows.is_array()) continue;
      for (const auto& row : rows) out.Rows.push_back(RowOf(row));
    }
  }
  return out;
}

std::optional<std::uint64_t> FetchByHash(const TBrowseOptions& aOptions, const std::string& aSha1,
                                         const fs::path& aLocalFile) {
  TRequest request(aOptions, "/GetImage/hash/" + EscapeSegment(aSha1));
  if (request.Status() == 404) return std::nullopt;
  if (request.Status() != 200) request.Unexpected();
  fs::path part = aLocalFile;
  part += ".part";
  try {
    const std::uint64_t size = request.ReadToFile(part);
    // A digest names its content: other bytes are not the picture asked for.
    const std::string got = LocalFileSha1(part);
    if (got != UpperAscii(aSha1))
      throw EVerifyError(fmt::format("{} sent {} bytes whose SHA-1 is {}, not the {} asked for; nothing was saved",
                                     Endpoint(aOptions), size, got, UpperAscii(aSha1)));
    std::error_code ec;
    fs::rename(part, aLocalFile, ec);
    if (ec)
      throw ELocalFileError(
          fmt::format("cannot rename {} to {}: {}", Utf8FromPath(part), Utf8FromPath(aLocalFile), ec.message()));
    return size;
  } catch (...) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw;
  }
}

}  // namespace picserver::client
