#pragma once
// What every route of the browsing service shares: a request and its reply as the
// routes see them (never a socket), the values of a query, a catalogue row as JSON and
// the JSON error reply. Private to browse/: the router, the page routes and the picture
// routes use it, and it uses none of them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "platform/read_only_file.h"

namespace picserver {

// A stored picture's bytes, read whole; filled as read, never zeroed first.
struct TPictureBytes {
  std::unique_ptr<char[]> Data;
  std::size_t Size = 0;
};

// A body made piece by piece on a worker (each piece may wait on the catalogue) and sent
// as it comes, so that a reply of any size holds one piece in memory. The session owns
// it, calls Next on one thread at a time, and drops it on its own thread when the reply
// has ended or its connection has gone.
class TBodyStream {
 public:
  virtual ~TBodyStream() = default;
  // Appends the next piece to out (empty when called); false once the body is complete,
  // out then holding its last piece (maybe none). Raises when the body cannot be
  // finished: the connection is then closed, so that a cut body is never taken for a
  // whole one.
  virtual bool Next(std::string& out) = 0;
};

struct TWebRequest {
  std::string Method;       // as sent, e.g. "GET"
  std::string Target;       // the request target, e.g. "/GetImage/hash/AB12?w=320"
  std::string IfNoneMatch;  // the If-None-Match field, empty when absent
  std::string Range;        // the Range field, empty when absent
  std::string IfRange;      // the If-Range field, empty when absent
  bool Tls = false;         // came over the HTTPS port
  // The common name of the client certificate the HTTPS port verified ([Tls] ClientCA);
  // empty without one.
  std::string CertName{};
  // What the login reads (browse_login.h); empty when absent.
  std::string Authorization{};  // the Authorization field
  std::string Cookie{};         // the Cookie field
  std::string FetchMode{};      // Sec-Fetch-Mode, as a browser sends it
  std::string FetchSite{};      // Sec-Fetch-Site, as a browser sends it
  std::string RequestedWith{};  // X-Requested-With, as the page's script sends it
  std::string Body{};           // a POST's body (the login form)
  std::string ClientAddress{};  // the client's, or the one a trusted proxy names
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;
  // The body a GET would receive: the part [PartOffset, PartOffset + PartLength) of the
  // open File or of Picture when either holds one, else the pieces of Stream when it is
  // set (sent chunked; of no length known beforehand), else Body. A HEAD reply sends
  // only its length.
  std::string Body;
  std::unique_ptr<TBodyStream> Stream;
  TPictureBytes Picture;
  TReadOnlyFile File;
  std::uint64_t PartOffset = 0;
  std::uint64_t PartLength = 0;
  bool OmitBody = false;  // send the headers (Content-Length of the body) without it

  bool FromFile() const { return File.IsOpen(); }
  std::uint64_t BodySize() const { return File.IsOpen() || Picture.Data ? PartLength : Body.size(); }
  // The body in memory (empty for one sent from File).
  std::string_view BodyView() const {
    if (File.IsOpen()) return {};
    return Picture.Data ? std::string_view(Picture.Data.get() + PartOffset, PartLength) : std::string_view(Body);
  }
  std::vector<std::pair<std::string, std::string>> Headers;
  // Work that would hold a lookup worker for long (making a thumbnail, checking a
  // password): when set, the reply is what Deferred gives, run on a thread of its own
  // kind (the server's thumbnail threads), and the rest of this reply is the one sent in
  // its place when too much such work waits already (a 503 in the words of the work's
  // maker). It never raises.
  std::function<TWebResponse()> Deferred;
};

// The path of a request target, without its query and fragment.
std::string_view PathOf(std::string_view target);

// The decoded value of a query parameter ('+' read as a blank), nothing when the query
// does not name it; a malformed escape gives an empty value.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name);

// Decodes %XX escapes of one path segment ('+' stays '+'); nothing when an escape is
// malformed.
std::optional<std::string> DecodePathSegment(std::string_view segment);

// The eleven fields in table order, F_Datetime as YYYY-MM-DDTHH:MM:SS.zzz, F_Size a
// number, the others strings, SQL NULL as null.
nlohmann::ordered_json RowJson(const PictureRecord& row);

// JSON as every reply writes it: compact, a byte that is not UTF-8 replaced by U+FFFD
// (catalogue texts and messages may quote outside bytes), never an exception.
std::string JsonText(const nlohmann::ordered_json& value);

// An application/json reply of the status with body.
TWebResponse JsonReply(int status, const nlohmann::ordered_json& body);

// The error reply of every route: {"error": message}. message is for the client: it
// never holds what only the server may know.
TWebResponse ErrorReply(int status, std::string_view message);

// 405 {"error": "method not allowed"} with the Allow field, for every route of the port.
TWebResponse MethodNotAllowedReply(std::string_view allow);

// A failure whose text is written for the client: it names a file below the storage
// directory only, or says what was refused. The error reply quotes it.
class TClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error policy of every route, for a failure that reached a route's edge: 500 and
// the text of a TClientError; for anything else the detail goes to the log ("browse: "
// and the message) and the client learns only that the catalogue failed
// (TCatalogueError) or that the server did. Never raises.
TWebResponse FailureReply(std::exception_ptr failure);

}  // namespace picserver
