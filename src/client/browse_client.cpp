/*
 * Fetches picture lists and picture files from the browsing server over HTTP, with a new
 * connection for each request. Constructing a TRequest already resolves, connects, sends the GET
 * and reads the response header; the caller then looks at the status and reads the body in one of
 * several ways. The body can be read only once, because doing so takes over the header parser.
 * Trouble with the connection, the server's answer and the local file is thrown as three different
 * exception types.
 */
#include "client/browse_client.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/paths.h"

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

// One GET on a connection of its own; every step shares one deadline.
class TRequest {
 public:
  TRequest(const TBrowseOptions& aOptions, std::string aTarget) : FOptions(aOptions), FTarget(std::move(aTarget)) {
    // Set once and not renewed between steps, so a slow connect leaves less time for the body. A
    // long download has to fit into the same span.
    FStream.expires_after(FOptions.Timeout);
    tcp::resolver resolver(FIo);
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(FOptions.Host, std::to_string(FOptions.Port),
                           [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                           });
    Run();
    if (ec) throw EConnectionError(fmt::format("cannot connect to {}: {} (check --host)", Endpoint(FOptions), ec.message()));
    FStream.async_connect(endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) { ec = e; });
    Run();
    if (ec)
      throw EConnectionError(fmt::format("cannot connect to the browsing port {}: {}; is picserverd running there? "
                                         "(--host, --http-port)",
                                         Endpoint(FOptions), ec.message()));
    http::request<http::empty_body> request{http::verb::get, FTarget, 11};
    request.set(http::field::host, FOptions.Host);
    request.set(http::field::user_agent, "picctl");
    request.set(http::field::connection, "close");
    http::async_write(FStream, request, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
    Run();
    Check(ec, "sending");
    // Beast compares Content-Length with the limit while it reads the header, so a large picture
    // would fail here under the default limit. The functions that read the body set limits of
    // their own.
    FHeader.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(FStream, FBuffer, FHeader, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
    Run();
    Check(ec, "receiving");
  }

  unsigned Status() const { return FHeader.get().result_int(); }

  std::string ReadText() {
    // The new parser takes over the header already read, and FBuffer may hold the first bytes of
    // the body, so both must be carried on. Afterwards FHeader is spent and no second read is
    // possible.
    http::response_parser<http::string_body> parser(std::move(FHeader));
    // 64 MiB, or 67108864 bytes. The text is kept in memory, and a longer reply ends as a
    // connection error.
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::async_read(FStream, FBuffer, parser, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
    Run();
    Check(ec, "receiving");
    return std::move(parser.get().body());
  }

  std::uint64_t ReadToFile(const fs::path& aFile) {
    http::response_parser<http::file_body> parser(std::move(FHeader));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    // The body goes straight into the file as it arrives, so the size of a picture does not matter
    // for memory.
    parser.get().body().open(aFile.c_str(), beast::file_mode::write, ec);
    if (ec) throw ELocalFileError(fmt::format("cannot create {}: {}", Utf8FromPath(aFile), ec.message()));
    http::async_read(FStream, FBuffer, parser, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
    Run();
    // Closed before Check can throw, so that the caller can rename or remove the file in either
    // case.
    parser.get().body().close();
    Check(ec, "receiving");
    std::error_code sizeError;
    return fs::file_size(aFile, sizeError);
  }

  // The server's own words for a status we did not expect.
  [[noreturn]] void Unexpected() {
    std::string body = ReadText();
    // The raw body is the fallback; it is replaced only by a string under "error" in a JSON
    // object. For {"error":"bad key"} the message carries just bad key.
    std::string text = body;
    try {
      const auto json = nlohmann::json::parse(body);
      if (json.is_object() && json.contains("error") && json["error"].is_string()) text = json["error"];
    } catch (const nlohmann::json::exception&) {
    }
    throw EServerError(fmt::format("{} answered {} {}: {}", Endpoint(FOptions), Status(),
                                   std::string(FHeader.get().reason()), text));
  }

 private:
  // Runs the operation started just before until its handler has been called, which makes each
  // step blocking and lets handlers write to local variables. The asynchronous forms are used
  // because the stream's deadline has no effect on blocking ones. After a run the context counts
  // as stopped, and without restart the next run would return at once.
  void Run() {
    FIo.restart();
    FIo.run();
  }
  void Check(const boost::system::error_code& ec, std::string_view what) {
    // A passed deadline gets a text of its own, in seconds: a timeout of 2500 ms reads as 2.5 s.
    if (ec == beast::error::timeout)
      throw EConnectionError(fmt::format("no reply from {} within {} s", Endpoint(FOptions), FOptions.Timeout.count() / 1000.0));
    if (ec) throw EConnectionError(fmt::format("connection to {} broke while {}: {}", Endpoint(FOptions), what, ec.message()));
  }

  TBrowseOptions FOptions;
  std::string FTarget;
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

// Key "A/1" with action "B" asks for /GetImage/key/A%2F1/B, and without an action for
// /GetImage/keyid/A%2F1. An empty result means no bill; Json stays empty then too.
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
  // Set before the structure is examined, so the caller gets the text even when no rows can be
  // taken from it.
  out.Json = body;
  const auto result = json.find("result");
  if (result == json.end() || !result->is_array()) return out;
  for (const auto& sets : *result) {
    if (!sets.is_object()) continue;
    // The reply is an array of objects whose members are arrays of rows, as in
    // {"result":[{"x":[{...}]}]}. The member names are not looked at, and the rows of all of them
    // go into one list in the order met. Parts of another type are passed over.
    for (const auto& [name, rows] : sets.items()) {
      if (!rows.is_array()) continue;
      for (const auto& row : rows) {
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
        // Taken only from a JSON integer; otherwise Size keeps its default.
        if (const auto size = row.find("F_Size"); size != row.end() && size->is_number_integer()) r.Size = *size;
        out.Rows.push_back(std::move(r));
      }
    }
  }
  return out;
}

// Returns the number of bytes stored, or nothing when the server answers 404. The data goes to a
// neighbouring file first and gets its final name only when complete, so a broken transfer does
// not touch an existing file of that name.
std::optional<std::uint64_t> FetchByHash(const TBrowseOptions& aOptions, const std::string& aSha1,
                                         const fs::path& aLocalFile) {
  TRequest request(aOptions, "/GetImage/hash/" + EscapeSegment(aSha1));
  if (request.Status() == 404) return std::nullopt;
  if (request.Status() != 200) request.Unexpected();
  fs::path part = aLocalFile;
  // Appends to the name itself, so a.jpg becomes a.jpg.part in the same directory and the rename
  // stays within one file system.
  part += ".part";
  try {
    const std::uint64_t size = request.ReadToFile(part);
    std::error_code ec;
    fs::rename(part, aLocalFile, ec);
    if (ec) throw ELocalFileError(fmt::format("cannot rename {} to {}: {}", Utf8FromPath(part), Utf8FromPath(aLocalFile), ec.message()));
    return size;
  } catch (...) {
    // The removal has its own error code, so a failure to clean up cannot hide the exception being
    // passed on.
    std::error_code ignored;
    fs::remove(part, ignored);
    throw;
  }
}

}  // namespace picserver::client
