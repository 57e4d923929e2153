// The browsing service over real HTTP on 127.0.0.1, against a real SQLite catalogue
// and a real archive tree in a temporary directory.
#include "browse/http_server.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

// The thumbnail tests make and measure their pictures with libvips, which the Windows
// build has not; there the end-to-end run fetches a thumbnail (tests/windows).
#ifndef _WIN32
#include <vips/vips.h>
#endif

#include "browse/ops_routes.h"
#include "browse/thumbnails.h"
#include "browse/web_module.h"
#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "catalogue/testing/test_pg_server.h"
#include "common/ini_file.h"
#include "common/logger.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/testing/test_audit.h"
#include "common/testing/test_certificates.h"
#include "common/testing/test_file_access.h"
#include "common/text.h"
#include "picture_bombs.h"
#include "platform/file_copy.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Sent with status 200 rather than an error status, so this exact text and the HTML type are what
// tell a bill without rows from a JSON answer.
const char kNotFoundBill[] = "未找到单子";

// A copy of one response, detached from the parser and the connection, so it stays usable after
// the client that fetched it is gone. A header sent twice keeps only its last value here.
struct TReply {
  unsigned Status = 0;
  std::map<std::string, std::string> Fields;  // lower-case names
  std::string Body;
  // Gives an empty string for an absent header, so comparing with an empty string cannot tell
  // absent from blank. Has makes that distinction.
  std::string Field(const std::string& name) const {
    auto it = Fields.find(name);
    return it == Fields.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return Fields.count(name) > 0; }
};

using TFields = std::vector<std::pair<http::field, std::string>>;

// One request and its reply over stream (a socket, or a TLS stream).
template <class Stream>
TReply Exchange(Stream& stream, beast::flat_buffer& buffer, http::verb verb, const std::string& target,
                const TFields& fields, unsigned version) {
  http::request<http::string_body> request{verb, target, version};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : fields) request.set(name, value);
  if (verb == http::verb::post || verb == http::verb::put) request.body() = "x=1";
  request.prepare_payload();
  http::write(stream, request);
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  if (verb == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  TReply reply;
  const auto& message = parser.get();
  reply.Status = message.result_int();
  for (const auto& field : message)
    reply.Fields[LowerAscii(std::string(field.name_string()))] = std::string(field.value());
  reply.Body = message.body();
  return reply;
}

// A keep-alive HTTP/1.1 client over one connection.
class TClient {
 public:
  // Connects at once and throws boost::system::system_error when nobody listens. The stop tests
  // rely on that exception to recognise a closed port.
  explicit TClient(std::uint16_t port) : FSocket(FIo) {
    FSocket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  TReply Send(http::verb verb, const std::string& target, const TFields& fields = {}, unsigned version = 11) {
    return Exchange(FSocket, FBuffer, verb, target, fields, version);
  }
  TReply Get(const std::string& target) { return Send(http::verb::get, target); }

  // True when the server closed the connection (read gives end of file) within timeout.
  bool ClosedByServer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The socket stays non-blocking after this call, and a later Send on it could fail with
    // would_block, so make this the last use of a client.
    FSocket.non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
      char byte;
      boost::system::error_code error;
      FSocket.read_some(asio::buffer(&byte, 1), error);
      // A reset counts as closed too: the system sends one instead of an orderly end when the
      // server closes with unread input.
      if (error == asio::error::eof || error == asio::error::connection_reset) return true;
      // A byte that arrives, or an error other than these, ends the wait with false at once. Only
      // would_block, an open connection with nothing to read, is polled again.
      if (error != asio::error::would_block) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // For tests that must send bytes Send cannot produce, such as half a request line.
  tcp::socket& Socket() { return FSocket; }

 private:
  // The order of these members matters: FSocket is built on FIo and has to be destroyed before it.
  asio::io_context FIo;
  tcp::socket FSocket;
  beast::flat_buffer FBuffer;
};

// Uses a fresh connection per call, closed as soon as the reply has been copied out. Tests about
// keep-alive or connection counts hold a TClient instead.
TReply Get(std::uint16_t port, const std::string& target) { return TClient(port).Get(target); }

// HTTPS: a client over real TLS that trusts one authority, optionally shows a
// certificate, and may speak older versions only or begin with a PROXY line.
struct TTlsClientOptions {
  fs::path Ca;
  fs::path Certificate, Key;
  int MaxVersion = 0;  // e.g. TLS1_1_VERSION; 0: the library's
  std::string ProxyLine;
  std::string LocalAddress;  // to connect from; empty: the system's choice
};

class TTlsClient {
 public:
  // Throws when the connection or the handshake fails.
  TTlsClient(std::uint16_t port, const TTlsClientOptions& options) : FContext(asio::ssl::context::tls_client) {
    FContext.load_verify_file(options.Ca.string());
    FContext.set_verify_mode(asio::ssl::verify_peer);
    FContext.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    if (!options.Certificate.empty()) {
      FContext.use_certificate_chain_file(options.Certificate.string());
      FContext.use_private_key_file(options.Key.string(), asio::ssl::context::pem);
    }
    if (options.MaxVersion != 0) {
      // The library refuses old versions on its own side too at its default security
      // level; lowered, so that the refusal seen is the server's.
      SSL_CTX_set_security_level(FContext.native_handle(), 0);
      SSL_CTX_set_cipher_list(FContext.native_handle(), "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(FContext.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(FContext.native_handle(), options.MaxVersion);
    }
    FStream.emplace(FIo, FContext);
    tcp::socket& socket = FStream->next_layer();
    if (!options.LocalAddress.empty()) {
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address(options.LocalAddress), 0));
    }
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!options.ProxyLine.empty()) asio::write(socket, asio::buffer(options.ProxyLine));
    FStream->handshake(asio::ssl::stream_base::client);
  }

  TReply Send(http::verb verb, const std::string& target, const TFields& fields = {}, unsigned version = 11) {
    return Exchange(*FStream, FBuffer, verb, target, fields, version);
  }
  TReply Get(const std::string& target) { return Send(http::verb::get, target); }
  // Asks for target and reads nothing of the reply.
  void AskOnly(const std::string& target) {
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(*FStream, request);
  }
  std::uint16_t LocalPort() { return FStream->next_layer().local_endpoint().port(); }

 private:
  asio::io_context FIo;
  asio::ssl::context FContext;
  std::optional<beast::ssl_stream<tcp::socket>> FStream;
  beast::flat_buffer FBuffer;
};

// Keeps ASCII letters, digits, hyphen, underscore and dot, and writes each other byte as a percent
// sign and two hex digits, so a colon becomes %3A. A plus sign must be escaped as well, because
// the query parser reads a bare one as a blank.
std::string UrlEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The loop variable is unsigned because std::isalnum is undefined for negative values, and a
    // negative char would also print as more than two hex digits.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Sends raw bytes and reads until the server closes; gives what was read.
std::string RawExchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  boost::system::error_code error;
  // Finishes only on an error, normally the end of file when the server closes; what arrived
  // before stays in out. The request must therefore be one after which the server closes (a
  // refusal, a bad request or Connection: close), or the call waits until a timeout of the server
  // ends the connection.
  asio::read(socket, asio::dynamic_buffer(out), error);
  return out;
}

// The same size and seed give the same bytes, so a test can build a picture twice instead of
// keeping a copy. Different seeds keep the pictures of one test distinguishable.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine());
  return out;
}

// Makes a 40-digit upper-case digest from a number: Digest(1) is 00000001, then 24 zeros, then
// 9E3779B1. The first eight digits are the number itself, so different numbers cannot collide. It
// is not computed from the picture's content.
std::string Digest(unsigned n) {
  char text[64];
  std::snprintf(text, sizeof text, "%08X%032X", n, n * 2654435761u);
  return text;
}

// A catalogue of its own on the backend (SQLite always; PostgreSQL when test.sh
// started one), an archive tree, and a server on a free port.
class BrowseServer : public ::testing::Test {
 protected:
  // Builds the environment in the order the server needs it: settings on disk, the pool that is
  // given their directory, the storage directory, and the listening server last. Googletest runs
  // TearDown even after a skip or a failed assertion here, so TearDown has to cope with whatever
  // part was built.
  void SetUp() override {
    const char* resources = std::getenv("PICSERVER_RESOURCES");
    if (!resources || !*resources) GTEST_SKIP() << "PICSERVER_RESOURCES is not set";
    if (Backend() == "PostgreSql" && !testing::HaveTestPgServer()) GTEST_SKIP() << "no PostgreSQL test server";
    std::random_device random;
    // Two random numbers give each test its own tree, so tests running side by side in several
    // processes do not meet in one directory.
    FRoot = fs::temp_directory_path() / ("picserver-browse-" + std::to_string(random()) + std::to_string(random()));
    FHome = FRoot / "home";
    FStorage = FRoot / "storage";
    fs::create_directories(FHome);
    fs::create_directories(Archive());
    // The settings are edited in this copy, which leaves the shared resource directory as it was
    // for other tests.
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(resources)))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), FHome / entry.path().filename());
    TIniFile ini(FHome / "System.ini");
    if (Backend() == "PostgreSql") {
      // A database per test keeps rows of one test out of the counts of another. A non-empty
      // FDatabase also tells TearDown that there is something to drop.
      FDatabase = "browse_" + std::to_string(random()) + std::to_string(random());
      ASSERT_NO_THROW(testing::TestPgExecute(testing::TestPgConninfo("postgres"), "CREATE DATABASE " + FDatabase));
      testing::WriteTestPgSettings(ini, FDatabase);
    } else {
      ini.WriteString("DataBase", "Driver", "sqlite");
      ini.WriteString("DataBase", "File", "127.0.0.1:browse");
    }
    // The pool is handed only the FHome path, so the settings have to be on disk before it is
    // constructed.
    ASSERT_TRUE(ini.Save());
    FPool = std::make_shared<TDBPool>(FHome, TDBPoolConfig{2, 0, 30});
    FPool->Init();
    // The pool is process-wide. It and the storage directory are put in place before StartServer,
    // because a request may arrive as soon as the server listens.
    InstallDBPool(FPool);
    PublishStorageDir(WithTrailingSeparator(Utf8FromPath(FStorage)));
    StartServer({});
  }

  void TearDown() override {
    if (FServer) FServer->Stop();
    FServer.reset();
    InstallDBPool(nullptr);
    FPool.reset();
    // A database left behind dies with the throw-away cluster.
    if (!FDatabase.empty()) {
      try {
        testing::TestPgExecute(testing::TestPgConninfo("postgres"),
                               "DROP DATABASE IF EXISTS " + FDatabase + " WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
    std::error_code ignored;
    if (!FRoot.empty()) fs::remove_all(FRoot, ignored);
  }

  // SetUp asks this before choosing a driver; the virtual call reaches BrowseRoutes because the
  // fixture is fully constructed by then.
  virtual std::string Backend() const { return "Sqlite"; }

  // Replaces the running server with one that has the given options, on the same pool and archive.
  // The system picks the new port, so FPort changes; clients made before belong to the stopped
  // server.
  void StartServer(THttpServerOptions options) {
    // Gives the server a thumbnail directory inside the test's own tree. As a result, the mode
    // without a thumbnail cache cannot be had through this helper.
    if (options.ThumbnailDir.empty()) options.ThumbnailDir = ThumbnailDir();
    if (FServer) FServer->Stop();
    FServer = std::make_unique<THttpServer>(options);
    FServer->Start(0);
    FPort = FServer->Port();
  }

  fs::path Archive() const { return FStorage / "uploaded"; }
  fs::path ThumbnailDir() const { return FRoot / "thumbnails"; }

  // Files a picture under the archive and catalogues it; gives the row.
  PictureRecord AddPicture(const std::string& bytes, std::string key = "K123", std::string action = "A",
                           std::string hash = {}, std::string fullName = {}) {
    // The counter feeds the identifier, the default name and the default digest, so pictures of
    // one test differ in all three unless the caller sets a name or digest on purpose.
    ++FCount;
    PictureRecord row;
    // Cut to 36 digits, which with the braces makes 38 characters. The row's number sits in the
    // first eight digits, so the cut cannot make two identifiers equal.
    row.F_AUTOID = "{" + Digest(FCount).substr(0, 36) + "}";
    // Adding 100000 keeps the counter at six digits: the first picture is named
    // 20240102100001.jpg.
    row.F_FullName = fullName.empty() ? "20240102" + std::to_string(100000 + FCount) + ".jpg" : fullName;
    row.F_Hash = hash.empty() ? Digest(FCount) : hash;
    row.F_Size = static_cast<std::int32_t>(bytes.size());
    row.F_Name = row.F_FullName;
    row.F_Action = action;
    // Every row made here has this one moment; tests about date order catalogue extra rows with
    // other dates. The 67 milliseconds show whether fractions survive, as the key route must print
    // .067.
    row.F_Datetime = EncodeOleDate({2024, 1, 2, 3, 4, 5, 67});
    // Written with backslashes, as the catalogue keeps it: for key K123 and action A it is
    // S01-U07\A-K123\. StoredPath turns it into real directories.
    row.F_BaseDir = "S01-U07\\" + action + "-" + key + "\\";
    row.F_KeyID = key;
    row.F_UserID = "U07";
    row.F_ShopID = "S01";
    // The file is written before its row, so a row that can be found already has its picture.
    WriteStored(row, bytes);
    Catalogue({row});
    return row;
  }

  // Works out, apart from the server, where a row's picture belongs: below uploaded, one directory
  // for each part of F_BaseDir, then the trimmed name. Tests use it to delete or replace the file
  // behind a row.
  fs::path StoredPath(const PictureRecord& row) const {
    fs::path path = Archive();
    for (const auto& part : SplitOutsideName(row.F_BaseDir)) path /= PathFromUtf8(part);
    return path / PathFromUtf8(Trim(row.F_FullName));
  }

  // Also overwrites a file that is already there, which tests use to put other content under an
  // existing row. That write happens in place; tests that need an atomic switch write a second
  // file and rename it.
  void WriteStored(const PictureRecord& row, const std::string& bytes) const {
    auto path = StoredPath(row);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // As another writer changes a row: the one row of the digest becomes row.
  static void EditRow(const std::string& digest, const PictureRecord& row) {
    auto packet = TQueryHelp::GetData({"select * From LC_PHOTOLIST where F_Hash=:v1", {digest}});
    ASSERT_TRUE(packet && packet->Rows.size() == 1);
    TPictureDataSet set(*packet);
    set.Edit(0, row);
    int errors = 0;
    std::string message;
    TQueryHelp::Save(set.Delta(), errors, message);
    ASSERT_EQ(errors, 0) << message;
  }

  // Saves rows through the same TQueryHelp the service reads with, so the pool must be installed.
  // Rows need not have a file, and no field is checked, which lets tests add rows with odd paths.
  static void Catalogue(const std::vector<PictureRecord>& rows) {
    TPictureDataSet set;
    for (const auto& row : rows) set.Append(row);
    int errors = 0;
    std::string message;
    TQueryHelp::Save(set.Delta(), errors, message);
    // A fatal assertion here returns only from this helper; the calling test goes on, though it is
    // marked as failed.
    ASSERT_EQ(errors, 0) << message;
  }

  // Random bytes carry no picture signature, hence the default type.
  static void ExpectPicture(const TReply& reply, const std::string& bytes,
                            const std::string& contentType = "image/jpg") {
    EXPECT_EQ(reply.Status, 200u) << reply.Body.substr(0, 200);
    EXPECT_EQ(reply.Field("content-type"), contentType);
    EXPECT_EQ(reply.Field("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(reply.Body == bytes) << "body of " << reply.Body.size() << " bytes differs";
  }

  static void ExpectJsonError(const TReply& reply, unsigned status) {
    EXPECT_EQ(reply.Status, status) << reply.Body;
    EXPECT_EQ(reply.Field("content-type"), "application/json");
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value,
    // which the next check reports together with the text received.
    auto body = json::parse(reply.Body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.Body;
    EXPECT_TRUE(body["error"].is_string()) << reply.Body;
  }

  static void ExpectBillNotFound(const TReply& reply) {
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Field("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.Body, kNotFoundBill);
  }

  // Parsed keeping member order, which is part of the reply form.
  static nlohmann::ordered_json Rows(const TReply& reply, const std::string& name) {
    EXPECT_EQ(reply.Status, 200u) << reply.Body;
    EXPECT_EQ(reply.Field("content-type"), "application/json");
    // Unwraps the common reply form and returns the inner array: for {"result":[{"all":[]}]} and
    // the name all it gives the empty list. The size checks make an extra element or member fail
    // the test. A body that is not JSON throws here and fails it as well.
    auto body = nlohmann::ordered_json::parse(reply.Body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body["result"].size(), 1u);
    EXPECT_EQ(body["result"][0].size(), 1u);
    return body["result"][0][name];
  }

  fs::path FRoot, FHome, FStorage;
  std::string FDatabase;
  // The fixture keeps its own reference, so a test can uninstall the pool to imitate a lost
  // catalogue and install the same one again.
  std::shared_ptr<TDBPool> FPool;
  std::unique_ptr<THttpServer> FServer;
  std::uint16_t FPort = 0;
  unsigned FCount = 0;
};

// The cases whose answer rests on how the catalogue compares and orders, on each backend.
class BrowseRoutes : public BrowseServer, public ::testing::WithParamInterface<std::string> {
 protected:
  // Each test of this class runs once per backend; the PostgreSql runs are skipped by SetUp when
  // there is no test server.
  std::string Backend() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, BrowseRoutes, ::testing::Values("Sqlite", "PostgreSql"),
                         [](const auto& info) { return info.param; });

TEST_P(BrowseRoutes, EveryRouteServesTheCataloguedPicture) {
  const std::string bytes = RandomBytes(30000, 1);
  auto row = AddPicture(bytes, "K123", "A");
  // The same key under another action, and then another key under the same action: key/K123/A must
  // give one row, keyid/K123 two and all three. A route that ignored one of its arguments would
  // give a different count.
  auto other = AddPicture(RandomBytes(100, 2), "K123", "B");
  AddPicture(RandomBytes(100, 3), "K999", "A");

  auto byHash = Get(FPort, "/GetImage/hash/" + row.F_Hash);
  ExpectPicture(byHash, bytes);
  EXPECT_EQ(byHash.Field("etag"), "\"" + row.F_Hash + "\"");
  ExpectPicture(Get(FPort, "/GetImage/fullname/" + row.F_FullName), bytes);

  auto key = Rows(Get(FPort, "/GetImage/key/K123/A"), "key");
  ASSERT_EQ(key.size(), 1u);
  std::vector<std::string> names;
  for (const auto& item : key[0].items()) names.push_back(item.key());
  // Checks both the set of members and their order, which works only because Rows parses into
  // ordered_json; plain json would sort the names.
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kPictureFieldNames), std::end(kPictureFieldNames)));
  EXPECT_EQ(key[0]["F_AUTOID"], row.F_AUTOID);
  EXPECT_EQ(key[0]["F_Hash"], row.F_Hash);
  EXPECT_EQ(key[0]["F_Size"], 30000);
  EXPECT_EQ(key[0]["F_Datetime"], "2024-01-02T03:04:05.067");
  EXPECT_EQ(key[0]["F_BaseDir"], "S01-U07\\A-K123\\");
  EXPECT_EQ(key[0]["F_KeyID"], "K123");
  EXPECT_EQ(key[0]["F_ShopID"], "S01");

  auto keyid = Rows(Get(FPort, "/GetImage/keyid/K123"), "key");
  ASSERT_EQ(keyid.size(), 2u);
  // Collected in a set because the order of the two rows is not part of this check.
  std::set<std::string> hashes{keyid[0]["F_Hash"], keyid[1]["F_Hash"]};
  EXPECT_EQ(hashes, (std::set<std::string>{row.F_Hash, other.F_Hash}));

  EXPECT_EQ(Rows(Get(FPort, "/GetImage/all"), "all").size(), 3u);
}

TEST_P(BrowseRoutes, RouteNamesAndEscapedSegments) {
  const std::string bytes = RandomBytes(500, 4);
  // A name with a non-ASCII character and a blank, which travels as %E5%9B%BE for the character
  // and %20 for the blank. The route must decode it back to the catalogued name.
  auto row = AddPicture(bytes, "K1", "A", {}, "图 1.jpg");
  // The service and method names match whatever their letter case, as the REST layer
  // of the original did; arguments are taken exactly.
  ExpectPicture(Get(FPort, "/getimage/HASH/" + row.F_Hash), bytes);
  ExpectPicture(Get(FPort, "/GetImage/fullname/%E5%9B%BE%201.jpg"), bytes);
  // An unknown query parameter does not change the answer and is not taken as part of the digest.
  ExpectPicture(Get(FPort, "/GetImage/hash/" + row.F_Hash + "?size=big"), bytes);
  // The escape at the end lacks its second digit, so the request is malformed and gets 400, not a
  // 404 for an odd name.
  ExpectJsonError(Get(FPort, "/GetImage/fullname/%E5%9B%BE%2"), 400);
}

TEST_P(BrowseRoutes, TestWordServesTheFirstRowAndLogsItsPath) {
  const std::string first = RandomBytes(4000, 5);
  auto row = AddPicture(first);
  AddPicture(RandomBytes(4000, 6));
  // The capture has to exist before the request, since the served path is reported through the
  // log.
  TLogCapture capture;
  ExpectPicture(Get(FPort, "/GetImage/hash/test"), first);
  auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The log carries the full path on disk, unlike error replies, which name only the part below
  // the storage directory.
  EXPECT_EQ(texts[0], Utf8FromPath(StoredPath(row)));
}

TEST_P(BrowseRoutes, TestWordOnAnEmptyCatalogueIsAnError) {
  TLogCapture capture;
  auto reply = Get(FPort, "/GetImage/hash/test");
  ExpectJsonError(reply, 500);
  // The path is the archive directory itself, which is no picture.
  EXPECT_NE(json::parse(reply.Body)["error"].get<std::string>().find("uploaded"), std::string::npos) << reply.Body;
  // Nothing was opened, so nothing was logged.
  EXPECT_TRUE(capture.Texts().empty());
}

TEST_P(BrowseRoutes, CapitalTestIsADigest) {
  const std::string first = RandomBytes(1000, 7), named = RandomBytes(1000, 8);
  AddPicture(first);
  // A row whose digest is literally TEST, filed second, so serving it cannot be confused with
  // serving the first row.
  AddPicture(named, "K5", "A", "TEST");
  ExpectPicture(Get(FPort, "/GetImage/hash/TEST"), named);
  ExpectPicture(Get(FPort, "/GetImage/hash/test"), first);
  // Only the exact word is the test word; any other case is a digest, looked up upper-case.
  ExpectPicture(Get(FPort, "/GetImage/hash/Test"), named);
}

TEST_P(BrowseRoutes, DigestCataloguedTwiceGivesTheFirstRow) {
  const std::string first = RandomBytes(2000, 9);
  auto row = AddPicture(first, "K1");
  // Both rows carry one digest but have different files, so the body received shows which row was
  // chosen.
  AddPicture(RandomBytes(2000, 10), "K2", "A", row.F_Hash);
  ExpectPicture(Get(FPort, "/GetImage/hash/" + row.F_Hash), first);
}

TEST_P(BrowseRoutes, FullnameWithTrailingBlanksFindsTheRowAndOpensTheTrimmedName) {
  const std::string bytes = RandomBytes(3000, 11);
  auto row = AddPicture(bytes);
  // Two trailing blanks are added to the name in the request; the lookup still matches, and the
  // file opened is the one without them.
  ExpectPicture(Get(FPort, "/GetImage/fullname/" + row.F_FullName + "%20%20"), bytes);
  // Leading blanks count in the comparison, as they do in SQL Server.
  ExpectJsonError(Get(FPort, "/GetImage/fullname/%20" + row.F_FullName), 404);
}

TEST_P(BrowseRoutes, BillWithoutRowsAnswersTheNotFoundText) {
  AddPicture(RandomBytes(100, 12), "K123", "A");
  ExpectBillNotFound(Get(FPort, "/GetImage/key/K123/B"));
  ExpectBillNotFound(Get(FPort, "/GetImage/key/K124/A"));
  ExpectBillNotFound(Get(FPort, "/GetImage/keyid/K124"));
  EXPECT_EQ(Rows(Get(FPort, "/GetImage/keyid/K123"), "key").size(), 1u);
}

// Rows for the listing tests, catalogued in one save: n of them, some fields NULL, in
// bills of a few rows each, dated apart.
std::vector<PictureRecord> ManyRows(int n, int first = 0) {
  std::vector<PictureRecord> rows;
  for (int i = first; i < first + n; ++i) {
    PictureRecord row;
    // Keys in another order than they are saved in, so that the key order shows.
    row.F_AUTOID = "{M" + Digest(static_cast<unsigned>(i) * 7919u % 100'003u).substr(0, 35) + "}";
    row.F_FullName = std::to_string(45000 + i) + ".5.jpg";
    row.F_Hash = Digest(static_cast<unsigned>(100'000 + i));
    row.F_Size = 1000 + i;
    row.F_Action = "A";
    row.F_Datetime = 45000 + i / 3 + 0.5;
    row.F_BaseDir = "S01-U07\\A-K" + std::to_string(i / 3) + "\\";
    row.F_KeyID = "K" + std::to_string(i / 3);
    row.F_UserID = "U07";
    row.F_ShopID = "S01";
    if (i % 5 == 0) row.NullMask = static_cast<std::uint16_t>(1u << static_cast<int>(TPictureField::F_Name));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The listing is streamed a page of rows at a time (chunked), and is still exactly the
// data-set list of every row, in key order; an HTTP/1.0 client gets it to the close.
TEST_P(BrowseRoutes, AllIsStreamedInPagesByteForByte) {
  Catalogue(ManyRows(2345));
  auto rows = TQueryHelp::GetData({"select * From LC_PHOTOLIST order by F_AUTOID", {}});
  ASSERT_TRUE(rows && rows->Rows.size() == 2345u);
  const std::string expected = DataSetListJson({{"all", *rows}});
  TClient client(FPort);
  auto reply = client.Get("/GetImage/all");
  EXPECT_EQ(reply.Status, 200u);
  EXPECT_EQ(reply.Field("content-type"), "application/json");
  EXPECT_EQ(reply.Field("transfer-encoding"), "chunked");
  EXPECT_FALSE(reply.Has("content-length"));
  EXPECT_TRUE(reply.Body == expected) << reply.Body.size() << " bytes against " << expected.size();
  // The connection goes on with the next request.
  EXPECT_EQ(client.Get("/GetImage/keyid/K7").Status, 200u);
  auto raw = RawExchange(FPort, "GET /GetImage/all HTTP/1.0\r\n\r\n");
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(raw.substr(0, split).find("Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(raw.substr(split + 4) == expected);
}

// At most AllScans listings stream at once: one more gets 503 with Retry-After, at once,
// while lookups go on; a listing whose client went gives its slot back.
TEST_F(BrowseServer, ListingsAtOnceAreBoundedAndTheNextGets503) {
  THttpServerOptions options;
  options.AllScans = 1;
  StartServer(options);
  Catalogue(ManyRows(12000));
  auto row = AddPicture(RandomBytes(100, 160));
  // A client that reads the header and then nothing: its listing waits on the socket.
  auto stalled = std::make_unique<TClient>(FPort);
  {
    boost::system::error_code ignored;
    stalled->Socket().set_option(asio::socket_base::receive_buffer_size(4096), ignored);
    asio::write(stalled->Socket(), asio::buffer(std::string("GET /GetImage/all HTTP/1.1\r\nHost: x\r\n\r\n")));
    char first[64];
    asio::read(stalled->Socket(), asio::buffer(first));
  }
  auto busy = Get(FPort, "/GetImage/all");
  ExpectJsonError(busy, 503);
  EXPECT_EQ(busy.Field("retry-after"), "1");
  ExpectPicture(Get(FPort, "/GetImage/hash/" + row.F_Hash), RandomBytes(100, 160));
  stalled.reset();
  TReply again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Get(FPort, "/GetImage/all");
    if (again.Status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(again.Status, 200u);
  EXPECT_EQ(Rows(again, "all").size(), 12001u);
}

TEST_P(BrowseRoutes, AllOnAnEmptyCatalogue) {
  auto reply = Get(FPort, "/GetImage/all");
  EXPECT_EQ(reply.Status, 200u);
  // An empty catalogue still gives the JSON form with an empty list, where the bill routes give
  // the not-found text.
  EXPECT_EQ(reply.Body, R"({"result":[{"all":[]}]})");
}

TEST_P(BrowseRoutes, KeyWithASingleQuoteIsMatchedAsText) {
  AddPicture(RandomBytes(100, 13), "K'1", "A'");
  AddPicture(RandomBytes(100, 14), "K2", "A");
  // The quote arrives bare in the key and escaped in the action; both must reach the comparison as
  // the same character.
  auto rows = Rows(Get(FPort, "/GetImage/key/K'1/A%27"), "key");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["F_KeyID"], "K'1");
  EXPECT_EQ(Rows(Get(FPort, "/GetImage/keyid/K%271"), "key").size(), 1u);
  // Decodes to x' OR '1'='1. Put into the statement as SQL, it would make the condition true for
  // each row; the not-found text shows that it was compared as a value.
  ExpectBillNotFound(Get(FPort, "/GetImage/keyid/x'%20OR%20'1'='1"));
  ExpectBillNotFound(Get(FPort, "/GetImage/key/K2/A'%20OR%20''='"));
}

TEST_F(BrowseServer, OtherMethodsAreRefusedWithoutReachingTheMethod) {
  TLogCapture capture;
  // Uses the test word on an empty catalogue, where a GET would give 500, so a 405 shows the
  // method was refused before any lookup.
  for (auto verb : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options, http::verb::patch}) {
    auto reply = TClient(FPort).Send(verb, "/GetImage/hash/test");
    EXPECT_EQ(reply.Status, 405u) << http::to_string(verb);
    EXPECT_EQ(reply.Field("allow"), "GET, HEAD");
    EXPECT_TRUE(reply.Has("content-length"));
  }
  // Reaching hash("test") would have logged the archive path (and failed on the empty catalogue).
  EXPECT_TRUE(capture.Texts().empty());
}

// A row whose file is gone leads to no picture: 404 for the client, the reason (the file
// below the storage directory, the cause in words) for the log.
TEST_P(BrowseRoutes, RowWhoseFileIsGoneIs404WithTheReasonLogged) {
  auto row = AddPicture(RandomBytes(100, 15));
  fs::remove(StoredPath(row));
  for (const auto& target :
       {"/GetImage/hash/" + row.F_Hash, "/GetImage/fullname/" + row.F_FullName, std::string("/GetImage/hash/test")}) {
    TLogCapture capture;
    auto reply = Get(FPort, target);
    ExpectJsonError(reply, 404);
    EXPECT_EQ(reply.Body.find("uploaded"), std::string::npos) << reply.Body;
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u) << target;
    EXPECT_NE(texts[0].find("\"uploaded\\" + row.F_BaseDir + row.F_FullName + "\" is gone"), std::string::npos)
        << texts[0];
    EXPECT_NE(texts[0].find("No such file or directory"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find(Utf8FromPath(StoredPath(row).parent_path().parent_path())), std::string::npos) << texts[0];
  }
}

// A file replaced under its row by other content (another size) is not the digest's
// picture: never sent as it, whether the place was known or asked of the catalogue.
// Another row of the digest whose file is its content answers instead.
TEST_P(BrowseRoutes, ADigestNeverServesOtherBytes) {
  const std::string bytes = RandomBytes(3000, 150);
  auto row = AddPicture(bytes);
  TClient client(FPort);
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), bytes);
  const std::string other = RandomBytes(2000, 151);
  WriteStored(row, other);
  TLogCapture capture;
  ExpectJsonError(client.Get("/GetImage/hash/" + row.F_Hash), 404);
  auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("holds 2000 bytes where its row says 3000"), std::string::npos) << texts[0];
  // The same content rewritten (a new file) is the digest's again.
  WriteStored(row, bytes);
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), bytes);
  WriteStored(row, other);
  auto copy = AddPicture(bytes, "K124", "A", row.F_Hash);
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), bytes);
  (void)copy;
}

TEST_F(BrowseServer, UnknownRoutesAndMissingRowsAre404) {
  // Covers missing arguments, extra arguments, unknown names and a target without its leading
  // slash. A route matches only with its exact number of segments: key needs two, so key/K1 is
  // unknown.
  for (const char* target : {"/GetImage", "/GetImage/", "/GetImage/nope/x", "/GetImage/hash", "/GetImage/hash/a/b",
                             "/GetImage/all/x", "/GetImage/key/K1", "/other/hash/x", "GetImage/all"}) {
    auto reply = Get(FPort, target);
    EXPECT_EQ(reply.Status, 404u) << target;
    EXPECT_TRUE(reply.Has("content-length")) << target;
  }
  // Here the route is right and only the row is missing; the status is the same 404, with a JSON
  // error as the body.
  ExpectJsonError(Get(FPort, "/GetImage/hash/" + Digest(77)), 404);
  ExpectJsonError(Get(FPort, "/GetImage/fullname/none.jpg"), 404);
}

TEST_F(BrowseServer, HeadOnEveryRouteGivesTheHeadersOfGet) {
  auto row = AddPicture(RandomBytes(5000, 16));
  TClient client(FPort);
  for (const auto& target :
       {"/GetImage/hash/" + row.F_Hash, "/GetImage/fullname/" + row.F_FullName, std::string("/GetImage/key/K123/A"),
        std::string("/GetImage/keyid/K123"), std::string("/GetImage/all"), std::string("/GetImage/key/X/Y"),
        std::string("/GetImage/hash/") + Digest(99), std::string("/nothing")}) {
    auto get = client.Get(target);
    auto head = client.Send(http::verb::head, target);
    EXPECT_EQ(head.Status, get.Status) << target;
    EXPECT_EQ(head.Field("content-type"), get.Field("content-type")) << target;
    if (get.Has("transfer-encoding")) {
      // Streamed: no length is known before the body is made, for GET or HEAD.
      EXPECT_EQ(head.Field("transfer-encoding"), get.Field("transfer-encoding")) << target;
      EXPECT_FALSE(head.Has("content-length")) << target;
    } else {
      EXPECT_EQ(head.Field("content-length"), std::to_string(get.Body.size())) << target;
    }
    EXPECT_TRUE(head.Body.empty()) << target;
  }
}

TEST_F(BrowseServer, MatchingIfNoneMatchGives304) {
  const std::string bytes = RandomBytes(5000, 17);
  auto row = AddPicture(bytes);
  TClient client(FPort);
  const std::string tag = "\"" + row.F_Hash + "\"";
  auto cached = client.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash, {{http::field::if_none_match, tag}});
  EXPECT_EQ(cached.Status, 304u);
  EXPECT_TRUE(cached.Body.empty());
  EXPECT_EQ(cached.Field("etag"), tag);
  auto stale =
      client.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash, {{http::field::if_none_match, "\"OTHER\""}});
  ExpectPicture(stale, bytes);
  // The test word names no fixed content, so it carries no tag.
  auto test = client.Send(http::verb::get, "/GetImage/hash/test", {{http::field::if_none_match, "*"}});
  ExpectPicture(test, bytes);
  EXPECT_FALSE(test.Has("etag"));
}

TEST_F(BrowseServer, StoredPathsAreConfinedToTheArchive) {
  const std::string secret = "secret bytes";
  std::ofstream(FStorage / "secret.jpg", std::ios::binary) << secret;
  std::ofstream(FRoot / "secret.jpg", std::ios::binary) << secret;
  auto escape = AddPicture("x", "K1");
  escape.F_AUTOID = "{ESCAPE-1}";
  escape.F_Hash = Digest(500);
  escape.F_BaseDir = "..\\";
  escape.F_FullName = "secret.jpg";
  auto deeper = escape;
  deeper.F_AUTOID = "{ESCAPE-2}";
  deeper.F_Hash = Digest(501);
  deeper.F_BaseDir = "S01-U07\\A-K1\\";
  deeper.F_FullName = "..\\..\\..\\..\\secret.jpg";
  auto absolute = escape;
  absolute.F_AUTOID = "{ESCAPE-3}";
  absolute.F_Hash = Digest(502);
  absolute.F_BaseDir = Utf8FromPath(FRoot) + "/";
  Catalogue({escape, deeper, absolute});
  for (const auto& target :
       {"/GetImage/hash/" + escape.F_Hash, "/GetImage/hash/" + deeper.F_Hash, "/GetImage/hash/" + absolute.F_Hash,
        std::string("/GetImage/fullname/..%5C..%5C..%5C..%5Csecret.jpg")}) {
    auto reply = Get(FPort, target);
    ExpectJsonError(reply, 500);
    EXPECT_EQ(reply.Body.find(secret), std::string::npos) << target;
  }
}

TEST_F(BrowseServer, OverlappingRequestsEachGetTheirOwnPictureComplete) {
  std::vector<std::pair<PictureRecord, std::string>> pictures;
  for (unsigned i = 0; i < 24; ++i) {
    // Sizes run from 1,000 to 852,000 bytes. With the default SendFileFrom of 65,536, the first
    // two pictures go through memory and the rest from their files, so both ways of sending
    // overlap.
    auto bytes = RandomBytes(1000 + i * 37000, 100 + i);
    pictures.emplace_back(AddPicture(bytes, "K" + std::to_string(i)), bytes);
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TClient client(FPort);
      std::mt19937 engine(t);
      for (int n = 0; n < 30; ++n) {
        const auto& [row, bytes] = pictures[engine() % pictures.size()];
        // Alternates the two picture routes on one connection; each thread seeds its own engine,
        // so the threads ask in different orders.
        auto reply = client.Get(n % 2 ? "/GetImage/hash/" + row.F_Hash : "/GetImage/fullname/" + row.F_FullName);
        // The threads only count, and the checks follow after the join: 8 threads with 30 requests
        // each must give 240 good replies.
        if (reply.Status == 200 && reply.Body == bytes) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 8 * 30);
}

TEST_F(BrowseServer, FileDeletedWhileBeingServed) {
  const std::string bytes = RandomBytes(16 * 1024 * 1024, 18);
  auto row = AddPicture(bytes);
  const std::string small = RandomBytes(700, 19);
  auto other = AddPicture(small, "K2");
  std::atomic<bool> deleted{false};
  std::atomic<int> complete{0}, errors{0}, torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      TClient client(FPort);
      for (int n = 0; n < 6; ++n) {
        auto reply = client.Get("/GetImage/hash/" + row.F_Hash);
        if (reply.Status == 200 && reply.Body == bytes)
          ++complete;
        else if (reply.Status == 404)
          ++errors;
        else
          ++torn;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fs::remove(StoredPath(row));
  deleted = true;
  for (auto& thread : threads) thread.join();
  // Every reply is the whole picture or the error reply, never a part of it.
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(complete.load() + errors.load(), 24);
  ExpectJsonError(Get(FPort, "/GetImage/hash/" + row.F_Hash), 404);
  ExpectPicture(Get(FPort, "/GetImage/hash/" + other.F_Hash), small);
}

TEST_F(BrowseServer, KeepAliveAndConnectionClose) {
  const std::string bytes = RandomBytes(100, 20);
  auto row = AddPicture(bytes);
  TClient client(FPort);
  for (int n = 0; n < 5; ++n) ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), bytes);
  // The reply must still be complete; the server closes only after sending it.
  auto last = client.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash, {{http::field::connection, "close"}});
  ExpectPicture(last, bytes);
  EXPECT_TRUE(client.ClosedByServer(std::chrono::seconds(5)));
  TClient old(FPort);
  // Version 10 is HTTP/1.0, where a connection without a keep-alive header ends after one reply.
  ExpectPicture(old.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash, {}, 10), bytes);
  EXPECT_TRUE(old.ClosedByServer(std::chrono::seconds(5)));
}

TEST_F(BrowseServer, StartsAgainAfterStopAndReportsABusyPort) {
  const std::string bytes = RandomBytes(100, 21);
  auto row = AddPicture(bytes);
  EXPECT_TRUE(FServer->Active());
  // Left open on purpose, without a request, to see below that Stop also closes connections that
  // are doing nothing.
  TClient idle(FPort);
  ExpectPicture(idle.Get("/GetImage/hash/" + row.F_Hash), bytes);

  THttpServer second;
  try {
    second.Start(FPort);
    ADD_FAILURE() << "a second server listened on a busy port";
  } catch (const THttpServerError& error) {
    EXPECT_NE(std::string(error.what()).find(std::to_string(FPort)), std::string::npos) << error.what();
  }
  EXPECT_FALSE(second.Active());
  // Starting an active server must raise without disturbing it; the port is still its own until
  // Stop.
  EXPECT_THROW(FServer->Start(FPort), THttpServerError);

  const auto port = FPort;
  FServer->Stop();
  EXPECT_FALSE(FServer->Active());
  EXPECT_EQ(FServer->Port(), port);
  EXPECT_TRUE(idle.ClosedByServer(std::chrono::seconds(5)));
  // Connecting throws in the constructor because the port no longer listens. Port still gives the
  // old number, so use Active, not Port, to tell whether the server runs.
  EXPECT_THROW(TClient{port}, boost::system::system_error);
  // A second Stop on an inactive server must do nothing.
  FServer->Stop();

  for (int round = 0; round < 3; ++round) {
    // Each round takes the same port again right after connections on it were closed, so Start has
    // to succeed without waiting for the system to forget them.
    FServer->Start(port);
    EXPECT_TRUE(FServer->Active());
    ExpectPicture(Get(port, "/GetImage/hash/" + row.F_Hash), bytes);
    FServer->Stop();
  }
}

TEST_P(BrowseRoutes, CatalogueFailuresAreMethodErrors) {
  auto row = AddPicture(RandomBytes(100, 22));
  InstallDBPool(nullptr);
  TLogCapture capture;
  for (const auto& target :
       {"/GetImage/hash/" + row.F_Hash, std::string("/GetImage/hash/test"), "/GetImage/fullname/" + row.F_FullName,
        std::string("/GetImage/key/K123/A"), std::string("/GetImage/keyid/K123"), std::string("/GetImage/all")}) {
    auto reply = Get(FPort, target);
    ExpectJsonError(reply, 500);
    EXPECT_FALSE(json::parse(reply.Body)["error"].get<std::string>().empty()) << target;
  }
  InstallDBPool(FPool);
  EXPECT_EQ(Get(FPort, "/GetImage/hash/" + row.F_Hash).Status, 200u);
}

// A failure told in a library's words (SQLite's here, quoting the statement) is the
// operator's: the client gets a reason written for it, and the log the detail.
TEST_F(BrowseServer, LibraryTextsOfAFailureGoToTheLogNotToTheClient) {
  auto row = AddPicture(RandomBytes(100, 23));
  ASSERT_TRUE(TQueryHelp::GetData({"ALTER TABLE LC_PHOTOLIST RENAME TO LC_HIDDEN", {}}));
  TLogCapture capture;
  struct Case {
    std::string Target;
    unsigned Status;
    const char* Error;
  } cases[] = {
      {"/GetImage/fullname/" + row.F_FullName, 500, "catalogue query failed"},
      {"/GetImage/hash/" + row.F_Hash + "?w=160", 500, "catalogue query failed"},
      {"/GetImage/hash/" + row.F_Hash, 500, "catalogue query failed"},
      {"/GetImage/keyid/K123", 500, "catalogue query failed"},
      {"/api/bill?key=K123", 503, "the catalogue cannot be reached"},
  };
  for (const auto& c : cases) {
    auto reply = Get(FPort, c.Target);
    ExpectJsonError(reply, c.Status);
    EXPECT_EQ(json::parse(reply.Body)["error"], c.Error) << c.Target;
    EXPECT_EQ(reply.Body.find("LC_PHOTOLIST"), std::string::npos) << c.Target << ": " << reply.Body;
  }
  const auto texts = capture.Texts();
  EXPECT_GE(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("LC_PHOTOLIST") != std::string::npos; }),
            static_cast<std::ptrdiff_t>(std::size(cases)));
}

TEST_F(BrowseServer, StopWhileRequestsAreInFlight) {
  const std::string bytes = RandomBytes(2 * 1024 * 1024, 23);
  auto row = AddPicture(bytes);
  std::atomic<bool> stopped{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!stopped) {
        try {
          TClient client(FPort);
          // Up to 20 requests per connection, then a new one, so the stop meets transfers under
          // way as well as fresh connections.
          for (int n = 0; n < 20; ++n) {
            auto reply = client.Get("/GetImage/hash/" + row.F_Hash);
            if (reply.Status != 200 || reply.Body != bytes) ++torn;
          }
        } catch (const boost::system::system_error&) {
          // Refused or cut off by the stop: the expected ends of a request.
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto port = FPort;
  FServer->Stop();
  // Set only after Stop has returned, so the clients keep connecting and asking throughout the
  // stop.
  stopped = true;
  for (auto& thread : threads) thread.join();
  // A reply that arrived at all is whole; a cut-off one raises in the client instead.
  EXPECT_EQ(torn.load(), 0);
  FServer->Start(port);
  ExpectPicture(Get(port, "/GetImage/hash/" + row.F_Hash), bytes);
}

TEST_F(BrowseServer, LimitsAndTimeoutsOnEveryConnection) {
  THttpServerOptions options;
  options.HeaderLimit = 2048;
  options.BodyLimit = 1024;
  options.IdleTimeout = std::chrono::milliseconds(300);
  options.ReadTimeout = std::chrono::milliseconds(300);
  StartServer(options);

  auto big =
      RawExchange(FPort, "GET /GetImage/all HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(4000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.1 431", 0), 0u) << big.substr(0, 100);
  auto body = RawExchange(
      FPort, "POST /GetImage/all HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  EXPECT_EQ(body.rfind("HTTP/1.1 413", 0), 0u) << body.substr(0, 100);
  auto garbage = RawExchange(FPort, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage.substr(0, 100);

  TClient idle(FPort);
  EXPECT_TRUE(idle.ClosedByServer(std::chrono::seconds(5)));
  TClient stalled(FPort);
  asio::write(stalled.Socket(), asio::buffer(std::string("GET /GetImage/al")));
  EXPECT_TRUE(stalled.ClosedByServer(std::chrono::seconds(5)));
  // A connection that keeps its request coming is served.
  EXPECT_EQ(Get(FPort, "/GetImage/all").Status, 200u);
}

// Pictures below and above the size from which they are sent from the file.
class BrowseSendPaths : public BrowseServer, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BrowseServer::SetUp();
    if (IsSkipped()) return;
    StartServer(Options());
  }
  THttpServerOptions Options() const {
    THttpServerOptions options;
    options.SendFileFrom = GetParam() ? 1 : std::uint64_t(1) << 40;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, BrowseSendPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromFile" : "InMemory"; });

TEST_P(BrowseSendPaths, StoredPicturesAreImageJpgUnlessTheTypeIsByContent) {
  const std::string filler = RandomBytes(3000, 40);
  struct TCase {
    std::string Head;
    const char* Type;  // by content
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"RIFF\x10\x20\x30\x40WAVE", "application/octet-stream"},
      {"GIF89a", "application/octet-stream"},
      {"\xFF\xD8", "application/octet-stream"},
      // Shorter than any signature, down to an empty file.
      {"\xFF", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  std::vector<std::pair<PictureRecord, std::string>> rows;
  for (const auto& c : cases) {
    const std::string bytes = c.Head.size() > 1 ? c.Head + filler : c.Head;
    rows.emplace_back(AddPicture(bytes, "KT" + std::to_string(rows.size())), bytes);
  }
  for (bool byContent : {false, true}) {
    THttpServerOptions options = Options();
    options.PictureTypeByContent = byContent;
    StartServer(options);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [row, bytes] = rows[i];
      // The digest twice: the second is answered from the place kept by the first.
      for (const auto& target :
           {"/GetImage/hash/" + row.F_Hash, "/GetImage/hash/" + row.F_Hash, "/GetImage/fullname/" + row.F_FullName}) {
        for (auto verb : {http::verb::get, http::verb::head}) {
          TClient client(FPort);
          auto reply = client.Send(verb, target, {});
          EXPECT_EQ(reply.Status, 200u) << target;
          EXPECT_EQ(reply.Field("content-type"), byContent ? cases[i].Type : "image/jpg")
              << target << " by content " << byContent << " " << verb;
          EXPECT_EQ(reply.Field("content-length"), std::to_string(bytes.size())) << target;
          if (verb == http::verb::get) {
            EXPECT_TRUE(reply.Body == bytes) << target;
          }
        }
      }
    }
    // The test word serves a stored picture too; the JSON routes stay JSON.
    auto test = Get(FPort, "/GetImage/hash/test");
    EXPECT_EQ(test.Status, 200u);
    if (!byContent) {
      EXPECT_EQ(test.Field("content-type"), "image/jpg");
    }
    EXPECT_EQ(Get(FPort, "/GetImage/all").Field("content-type"), "application/json");
    EXPECT_EQ(Get(FPort, "/GetImage/keyid/KT0").Field("content-type"), "application/json");
  }
}

TEST_P(BrowseSendPaths, DigestsInEitherLetterCase) {
  const std::string bytes = RandomBytes(5000, 41);
  auto row = AddPicture(bytes, "K123", "A", "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  const std::string tag = "\"" + row.F_Hash + "\"";
  TClient client(FPort);
  for (const auto& digest :
       {row.F_Hash, LowerAscii(row.F_Hash), std::string("0a1B2c3D4e5F60718293a4B5c6D7e8F901234567")}) {
    auto reply = client.Get("/GetImage/hash/" + digest);
    ExpectPicture(reply, bytes);
    // One entity tag whichever case was asked, so caches agree.
    EXPECT_EQ(reply.Field("etag"), tag) << digest;
    auto cached = client.Send(http::verb::get, "/GetImage/hash/" + digest, {{http::field::if_none_match, tag}});
    EXPECT_EQ(cached.Status, 304u) << digest;
    EXPECT_TRUE(cached.Body.empty());
  }
}

TEST_P(BrowseSendPaths, SingleRangesAnswered206AndPastTheEnd416) {
  const std::size_t size = 300'000;
  const std::string bytes = RandomBytes(size, 42);
  auto row = AddPicture(bytes);
  const std::string tag = "\"" + row.F_Hash + "\"";
  struct TCase {
    std::string Range;
    unsigned Status;
    std::size_t Offset, Length;  // of the body, for 206
  } cases[] = {
      {"bytes=0-99", 206, 0, 100},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=-100", 206, size - 100, 100},
      {"bytes=-999999", 206, 0, size},
      {"bytes=299000-", 206, 299000, 1000},
      {"bytes=1000-2000000", 206, 1000, size - 1000},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=9999999-10000000", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      // Several ranges are answered whole, as is anything that is not one byte range.
      {"bytes=0-1,5-6", 200, 0, size},
      {"bytes=5-2", 200, 0, size},
      {"bytes=abc", 200, 0, size},
      {"items=0-5", 200, 0, size},
  };
  TClient client(FPort);
  for (const auto& c : cases) {
    // The digest twice: the second is answered from the place kept by the first.
    for (const auto& target :
         {"/GetImage/hash/" + row.F_Hash, "/GetImage/hash/" + row.F_Hash, "/GetImage/fullname/" + row.F_FullName}) {
      auto reply = client.Send(http::verb::get, target, {{http::field::range, c.Range}});
      ASSERT_EQ(reply.Status, c.Status) << c.Range << " " << target;
      EXPECT_EQ(reply.Field("accept-ranges"), "bytes");
      if (c.Status == 416) {
        EXPECT_EQ(reply.Field("content-range"), "bytes */" + std::to_string(size)) << c.Range;
        continue;
      }
      EXPECT_EQ(reply.Field("content-length"), std::to_string(c.Length)) << c.Range;
      EXPECT_TRUE(reply.Body == bytes.substr(c.Offset, c.Length)) << c.Range;
      if (c.Status == 206)
        EXPECT_EQ(reply.Field("content-range"), "bytes " + std::to_string(c.Offset) + "-" +
                                                    std::to_string(c.Offset + c.Length - 1) + "/" +
                                                    std::to_string(size));
      else
        EXPECT_FALSE(reply.Has("content-range")) << c.Range;
      auto head = client.Send(http::verb::head, target, {{http::field::range, c.Range}});
      EXPECT_EQ(head.Status, c.Status) << c.Range;
      EXPECT_EQ(head.Field("content-length"), std::to_string(c.Length)) << c.Range;
    }
  }
  // A resumed download whose copy is still current gets the rest; a changed one all.
  auto resumed = client.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash,
                             {{http::field::range, "bytes=100-"}, {http::field::if_range, tag}});
  EXPECT_EQ(resumed.Status, 206u);
  EXPECT_TRUE(resumed.Body == bytes.substr(100));
  auto changed = client.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash,
                             {{http::field::range, "bytes=100-"}, {http::field::if_range, "\"OTHER\""}});
  ExpectPicture(changed, bytes);
}

TEST_P(BrowseSendPaths, LargePicturesByteExactUnderLoad) {
  std::vector<std::pair<PictureRecord, std::string>> pictures;
  for (std::size_t size :
       {std::size_t(1), std::size_t(64 * 1024 - 1), std::size_t(256 * 1024), std::size_t(8 * 1024 * 1024 + 3)})
    pictures.emplace_back(AddPicture(RandomBytes(size, static_cast<unsigned>(size)), "K" + std::to_string(size)),
                          RandomBytes(size, static_cast<unsigned>(size)));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      TClient client(FPort);
      for (unsigned n = 0; n < 8; ++n) {
        const auto& [row, bytes] = pictures[(t + n) % pictures.size()];
        auto reply = client.Get("/GetImage/hash/" + row.F_Hash);
        if (reply.Status == 200 && reply.Body == bytes) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 6 * 8);
}

TEST_P(BrowseSendPaths, AReaderThatTakesNothingIsClosedAfterTheWriteTimeout) {
  const std::size_t size = 8 * 1024 * 1024;
  const std::string bytes = RandomBytes(size, 43);
  auto row = AddPicture(bytes);
  THttpServerOptions options;
  options.SendFileFrom = GetParam() ? 1 : std::uint64_t(1) << 40;
  // Long enough that a reader thread held up by a busy machine still counts as reading
  // (at 1 s, one run of the whole suite in parallel under AddressSanitizer cut it off).
  options.WriteTimeout = std::chrono::milliseconds(2000);
  StartServer(options);

  asio::io_context io;
  tcp::socket stalled(io);
  stalled.open(tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FPort));
  asio::write(stalled, asio::buffer("GET /GetImage/hash/" + row.F_Hash + " HTTP/1.1\r\nHost: x\r\n\r\n"));

  // A slow reader that keeps taking bytes is served in full although the whole
  // transfer takes many times the timeout.
  tcp::socket slow(io);
  slow.open(tcp::v4());
  slow.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FPort));
  asio::write(slow,
              asio::buffer("GET /GetImage/hash/" + row.F_Hash + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string slowReply;
  boost::system::error_code error;
  auto started = std::chrono::steady_clock::now();
  std::vector<char> block(256 * 1024);
  while (true) {
    auto n = slow.read_some(asio::buffer(block), error);
    slowReply.append(block.data(), n);
    if (error) break;
    // About 6 s for the whole picture: three times the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(n * 6000 / size + 1));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
  ASSERT_GT(slowReply.size(), size);
  EXPECT_TRUE(slowReply.substr(slowReply.size() - size) == bytes);

  // By now the stalled one has been closed: what it can still read ends before the body.
  std::string stalledReply;
  boost::system::error_code stalledError;
  while (!stalledError) {
    auto n = stalled.read_some(asio::buffer(block), stalledError);
    stalledReply.append(block.data(), n);
  }
  EXPECT_TRUE(stalledError == asio::error::eof || stalledError == asio::error::connection_reset)
      << stalledError.message();
  EXPECT_LT(stalledReply.size(), size);
  EXPECT_EQ(Get(FPort, "/GetImage/all").Status, 200u);
}

TEST_P(BrowseSendPaths, ClientsThatGoAwayMidReplyLeaveTheServerRunning) {
  // A download given up halfway (a browser leaving the page, a tool stopped): the client
  // ends its side, then resets the connection, while the server still has body to send.
  const std::size_t size = 8 * 1024 * 1024;
  const std::string bytes = RandomBytes(size, 45);
  auto row = AddPicture(bytes);
  asio::io_context io;
  for (int i = 0; i < 8; ++i) {
    tcp::socket client(io);
    client.open(tcp::v4());
    // Keeps most of the 8 MiB on the server's side, so the client leaves while the reply is still
    // being sent.
    client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FPort));
    asio::write(client, asio::buffer("GET /GetImage/hash/" + row.F_Hash + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::vector<char> block(4096);
    boost::system::error_code error;
    // Reading a first block makes sure the reply has begun before the client goes.
    client.read_some(asio::buffer(block), error);
    ASSERT_FALSE(error) << error.message();
    // Ends only the sending side, so the server sees the end of file while it still has a body to
    // write; the pause gives it time to notice.
    client.shutdown(tcp::socket::shutdown_send, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Lingering for zero seconds makes close send a reset instead of an orderly end, so further
    // writes by the server fail.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close(error);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The server runs inside the test process, so a signal or exception it did not handle would end
  // the whole test. A full picture shows that it still serves.
  ExpectPicture(Get(FPort, "/GetImage/hash/" + row.F_Hash), bytes);
}

TEST_F(BrowseServer, ConnectionsBeyondTheCapAreRefusedWith503) {
  THttpServerOptions options;
  options.MaxConnections = 3;
  StartServer(options);
  TLogCapture capture;
  // The page, not a listing: a listing's scan slot comes free only a moment after its
  // last byte reaches the client, so listings one after another can be refused
  // (AllScans), which is not what this counts.
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TClient>(FPort));
    EXPECT_EQ(held.back()->Get("/").Status, 200u);
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = RawExchange(FPort, "");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("{\"error\":\"too many connections\"}"), std::string::npos) << refused;
  }
  EXPECT_EQ(FServer->Counters().RefusedConnections, 2u);
  // One report per burst, naming the setting.
  auto texts = capture.Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("MaxConnections") != std::string::npos; }),
            1);
  // The held ones are still served, and a place that comes free is taken again.
  EXPECT_EQ(held.front()->Get("/").Status, 200u);
  held.pop_back();
  // The place comes free once the server's thread has seen the close.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    try {
      TClient client(FPort);
      if (client.Get("/").Status == 200) break;
    } catch (const boost::system::system_error&) {
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no connection admitted after one closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

#ifndef _WIN32  // Windows has no per-process descriptor limit to lower
TEST_F(BrowseServer, OutOfDescriptorsAcceptIsRetriedNotFatal) {
  TLogCapture capture;
  // The client sockets exist before the limit drops, so only the server's accepts lack
  // a descriptor.
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(io);
    clients.back().open(tcp::v4());
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = dup(0);
  ASSERT_GE(highest, 0);
  close(highest);
  struct rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (auto& client : clients) client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_GT(FServer->Counters().AcceptErrors, 0u);
  // Once descriptors are free again, the waiting connections are served.
  for (auto& client : clients) {
    asio::write(client,
                asio::buffer(std::string("GET /GetImage/all HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string reply;
    boost::system::error_code error;
    asio::read(client, asio::dynamic_buffer(reply), error);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 100);
  }
  auto texts = capture.Texts();
  auto reports = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("accepting a connection failed: Too many open files") != std::string::npos;
  });
  // Retried every 50 ms, but reported once.
  EXPECT_EQ(reports, 1);
}
#endif

// Waits until the server's threads hold the expected connections (a closed one is
// counted off when its thread sees the end of file); gives what they hold last.
std::vector<int> WaitForThreadConnections(const THttpServer& server, const std::vector<int>& expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto open = server.IoThreadConnections();
  while (open != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = server.IoThreadConnections();
  }
  return open;
}

TEST_F(BrowseServer, ConnectionsGoToAsFewThreadsAsKeepUp) {
  struct TCase {
    int Fill;
    int Clients;
    std::vector<int> Expected;
  };
  for (const auto& c : std::vector<TCase>{
           {16, 5, {3, 2, 0}},  // half the threads take the first connections
           {2, 5, {2, 2, 1}},   // one more thread joins when each holds its fill
           {2, 8, {3, 3, 2}},   // beyond them all, to the thread holding fewest
           {0, 7, {3, 2, 2}},   // dealt in turn
       }) {
    SCOPED_TRACE("fill " + std::to_string(c.Fill) + ", " + std::to_string(c.Clients) + " clients");
    THttpServerOptions options;
    options.IoThreads = 3;
    options.ConnectionsPerThread = c.Fill;
    StartServer(options);
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < c.Clients; ++i) {
      clients.push_back(std::make_unique<TClient>(FPort));
      // Served, so it has been accepted and counted before the next connects. The page,
      // which holds no listing's scan slot (see ConnectionsBeyondTheCapAreRefusedWith503).
      ASSERT_EQ(clients.back()->Get("/").Status, 200u);
    }
    EXPECT_EQ(FServer->IoThreadConnections(), c.Expected);
  }
  // A place that comes free is filled again before any thread takes more than its share.
  THttpServerOptions options;
  options.IoThreads = 2;
  options.ConnectionsPerThread = 2;
  StartServer(options);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TClient>(FPort));
    ASSERT_EQ(clients.back()->Get("/").Status, 200u);
  }
  clients.erase(clients.begin());
  ASSERT_EQ(WaitForThreadConnections(*FServer, {1, 1}), (std::vector<int>{1, 1}));
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<TClient>(FPort));
    ASSERT_EQ(clients.back()->Get("/").Status, 200u);
  }
  EXPECT_EQ(FServer->IoThreadConnections(), (std::vector<int>{2, 2}));
  FServer->Stop();
  EXPECT_TRUE(FServer->IoThreadConnections().empty());
}

// A picture made by libvips: noise (so that it does not compress to nothing) of the
// given size, as JPEG, or as PNG with an alpha channel.
#ifndef _WIN32
std::string MakePicture(int width, int height, bool pngWithAlpha = false) {
  VipsImage* noise = nullptr;
  EXPECT_EQ(vips_gaussnoise(&noise, width, height, nullptr), 0);
  VipsImage* bands = nullptr;
  VipsImage* in[] = {noise, noise, noise, noise};
  EXPECT_EQ(vips_bandjoin(in, &bands, pngWithAlpha ? 4 : 3, nullptr), 0);
  VipsImage* pixels = nullptr;
  EXPECT_EQ(vips_cast_uchar(bands, &pixels, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(pngWithAlpha ? vips_pngsave_buffer(pixels, &buffer, &length, nullptr)
                         : vips_jpegsave_buffer(pixels, &buffer, &length, nullptr),
            0);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(pixels);
  g_object_unref(bands);
  g_object_unref(noise);
  return bytes;
}
#endif

// HTTPS on a second port of the same server, with authorities ca and ca2 made by the
// test, a server certificate from each, and client certificates alice (ca) and
// mallory (ca2).
class BrowseHttps : public BrowseServer {
 protected:
  void SetUp() override {
    BrowseServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FTls = FRoot / "tls";
    fs::create_directories(FTls);
    testing::MakeAuthority(FTls, "ca");
    testing::MakeAuthority(FTls, "ca2");
    testing::MakeCertificate(FTls, "ca", "server", true);
    testing::MakeCertificate(FTls, "ca2", "server2", true);
    testing::MakeCertificate(FTls, "ca", "alice", false);
    testing::MakeCertificate(FTls, "ca2", "mallory", false);
  }

  TTlsFiles Files(const std::string& server, bool clientCa) const {
    return {FTls / (server + ".pem"), FTls / (server + ".key"), clientCa ? FTls / "ca.pem" : fs::path()};
  }
  void StartHttps(THttpServerOptions options, const TTlsFiles& files) {
    options.TlsPort = 0;
    options.TlsFiles = files;
    StartServer(options);
    FTlsPort = FServer->TlsPort();
    ASSERT_NE(FTlsPort, 0);
  }
  TTlsClientOptions Trusting(const std::string& ca, const std::string& certificate = {}) const {
    TTlsClientOptions options;
    options.Ca = FTls / (ca + ".pem");
    if (!certificate.empty()) {
      options.Certificate = FTls / (certificate + ".pem");
      options.Key = FTls / (certificate + ".key");
    }
    return options;
  }

  fs::path FTls;
  std::uint16_t FTlsPort = 0;
};

TEST_F(BrowseHttps, TheRoutesAndLimitsOfThePlainPortInsideTls) {
  StartHttps({}, Files("server", false));
  // Above SendFileFrom a picture goes out from its file: over TLS a chunk at a time.
  const std::string small = RandomBytes(20000, 11), large = RandomBytes(3 * 1024 * 1024 + 5, 12);
  const auto smallRow = AddPicture(small, "K1"), largeRow = AddPicture(large, "K1");
  TTlsClient client(FTlsPort, Trusting("ca"));
  // The second time from the place the first one found.
  for (int round = 0; round < 2; ++round) {
    ExpectPicture(client.Get("/GetImage/hash/" + smallRow.F_Hash), small);
    ExpectPicture(client.Get("/GetImage/hash/" + largeRow.F_Hash), large);
  }
  const auto part = client.Send(http::verb::get, "/GetImage/hash/" + largeRow.F_Hash,
                                {{http::field::range, "bytes=1000000-1099999"}});
  EXPECT_EQ(part.Status, 206u);
  EXPECT_TRUE(part.Body == large.substr(1000000, 100000));
  const auto head = client.Send(http::verb::head, "/GetImage/fullname/" + largeRow.F_FullName);
  EXPECT_EQ(head.Status, 200u);
  EXPECT_EQ(head.Field("content-length"), std::to_string(large.size()));
  EXPECT_EQ(Rows(client.Get("/GetImage/key/K1/A"), "key").size(), 2u);
  ExpectPicture(Get(FPort, "/GetImage/hash/" + smallRow.F_Hash), small);

  // An HTTP/1.0 listing ends with the connection: read whole only when the server ends
  // TLS with close_notify (a bare close reads as a truncated stream).
  EXPECT_EQ(Rows(TTlsClient(FTlsPort, Trusting("ca")).Send(http::verb::get, "/GetImage/all", {}, 10), "all").size(),
            2u);
  EXPECT_EQ(TTlsClient(FTlsPort, Trusting("ca"))
                .Send(http::verb::get, "/GetImage/all", {{http::field::user_agent, std::string(16 * 1024, 'x')}})
                .Status,
            431u);
  EXPECT_EQ(RawExchange(FTlsPort, "GET /GetImage/all HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1."), std::string::npos);
}

TEST_F(BrowseHttps, HandshakesThatSucceedAndThoseRefused) {
  AddPicture(RandomBytes(100, 13));
  struct TCase {
    const char* Name;
    bool ClientCa;  // the server asks for client certificates
    const char* Trusts;
    const char* Certificate;
    int MaxVersion;
    bool Served;
  };
  const TCase cases[] = {
      {"a certificate the client trusts", false, "ca", "", 0, true},
      {"TLS 1.2", false, "ca", "", TLS1_2_VERSION, true},
      {"TLS 1.1", false, "ca", "", TLS1_1_VERSION, false},
      {"TLS 1.0", false, "ca", "", TLS1_VERSION, false},
      {"a certificate of an authority the client does not trust", false, "ca2", "", 0, false},
      {"a client certificate of the authority", true, "ca", "alice", 0, true},
      {"no client certificate where one is asked for", true, "ca", "", 0, false},
      {"a client certificate of another authority", true, "ca", "mallory", 0, false},
  };
  std::optional<bool> started;
  for (const auto& c : cases) {
    if (started != c.ClientCa) StartHttps({}, Files("server", c.ClientCa));
    started = c.ClientCa;
    TTlsClientOptions options = Trusting(c.Trusts, c.Certificate);
    options.MaxVersion = c.MaxVersion;
    // Under TLS 1.3 a refused client certificate shows at the first read.
    bool served = false;
    try {
      served = TTlsClient(FTlsPort, options).Get("/GetImage/all").Status == 200;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(served, c.Served) << c.Name;
  }
}

TEST_F(BrowseHttps, AReloadKeepsLiveConnectionsAndNewOnesTakeTheNewFiles) {
  const std::string bytes = RandomBytes(5000, 14);
  const auto row = AddPicture(bytes);
  // The operator replaces the files at the names the settings give.
  const TTlsFiles files{FTls / "live.pem", FTls / "live.key", {}};
  auto install = [&](const std::string& server) {
    ASSERT_FALSE(CopyFileReplacing(FTls / (server + ".pem"), files.Certificate));
    ASSERT_FALSE(CopyFileReplacing(FTls / (server + ".key"), files.PrivateKey));
    testing::SetFileAccess(files.PrivateKey, fs::perms::owner_read | fs::perms::owner_write);
  };
  install("server");
  StartHttps({}, files);
  TTlsClient live(FTlsPort, Trusting("ca"));
  ExpectPicture(live.Get("/GetImage/hash/" + row.F_Hash), bytes);

  install("server2");
  ASSERT_NO_THROW(FServer->ReloadTls(files));
  ExpectPicture(live.Get("/GetImage/hash/" + row.F_Hash), bytes);
  EXPECT_THROW(TTlsClient(FTlsPort, Trusting("ca")), std::exception);
  ExpectPicture(TTlsClient(FTlsPort, Trusting("ca2")).Get("/GetImage/hash/" + row.F_Hash), bytes);

  // Files that cannot be used change nothing: here a key that others may read.
  install("server");
  testing::SetFileAccess(files.PrivateKey, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_THROW(FServer->ReloadTls(files), std::runtime_error);
  ExpectPicture(TTlsClient(FTlsPort, Trusting("ca2")).Get("/GetImage/hash/" + row.F_Hash), bytes);
  ExpectPicture(live.Get("/GetImage/hash/" + row.F_Hash), bytes);
}

TEST_F(BrowseHttps, ClientsThatStallAreClosedAfterTheirTimeouts) {
  const std::string large = RandomBytes(8 * 1024 * 1024, 15), small = RandomBytes(1000, 16);
  const auto largeRow = AddPicture(large), smallRow = AddPicture(small);
  THttpServerOptions options;
  options.ReadTimeout = std::chrono::milliseconds(1500);
  options.WriteTimeout = std::chrono::milliseconds(1000);
  StartHttps(options, Files("server", false));
  // No handshake within the read time.
  TClient silent(FTlsPort);
  EXPECT_TRUE(silent.ClosedByServer(std::chrono::seconds(30)));
  // A reader that takes nothing of a large reply: the reply waits on the socket, which
  // the write timeout closes.
  TTlsClient stalled(FTlsPort, Trusting("ca"));
  stalled.AskOnly("/GetImage/hash/" + largeRow.F_Hash);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FServer->Counters().WriteTimeouts == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(FServer->Counters().WriteTimeouts, 1u);
  ExpectPicture(TTlsClient(FTlsPort, Trusting("ca")).Get("/GetImage/hash/" + smallRow.F_Hash), small);
}

#ifdef __linux__
// The bytes the system holds queued for sending on the connection from port `from` to
// port `to` (tx_queue of /proc/net/tcp and tcp6), or nothing when it is not listed.
std::optional<std::uint64_t> QueuedForSending(std::uint16_t from, std::uint16_t to) {
  char ports[2][8];
  std::snprintf(ports[0], sizeof ports[0], ":%04X", from);
  std::snprintf(ports[1], sizeof ports[1], ":%04X", to);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local.ends_with(ports[0]) && remote.ends_with(ports[1]))
        return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return std::nullopt;
}

// A client that stops reading a large picture over TLS is queued a bounded part of it:
// the records are made as the socket comes to take them, not all at once into kernel
// memory (about the whole picture before, 3 MB here).
TEST_F(BrowseHttps, AReaderThatStopsIsQueuedLittleOfALargePicture) {
  StartHttps({}, Files("server", false));
  const auto row = AddPicture(RandomBytes(3 * 1024 * 1024, 13), "K1");
  TTlsClient stalled(FTlsPort, Trusting("ca"));
  stalled.AskOnly("/GetImage/hash/" + row.F_Hash);
  // Until the queue stops growing: the client's receive window has filled by then.
  std::optional<std::uint64_t> queued, before;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    before = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    queued = QueuedForSending(FTlsPort, stalled.LocalPort());
  } while ((!queued || queued != before || *queued == 0) && std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(queued.has_value());
  EXPECT_GT(*queued, 0u);
  EXPECT_LE(*queued, 256u * 1024);
}
#endif

// A /metrics refused by MetricsAllow is a line of the audit log naming who asked: the
// address, the one a trusted proxy names, and over HTTPS the client certificate's name.
TEST_F(BrowseHttps, MetricsRefusalsAreAuditedWithTheClientsIdentity) {
  fs::create_directories(FRoot / "log");
  TAuditFileReader audit(FRoot / "log");
  THttpServerOptions options;
  TOpsRouteOptions ops;
  ops.Allow = "10.1.2.3";
  options.Ops = std::make_shared<TOpsRoutes>(ops);
  options.ProxyFrom = TAddressList::Parse("127.0.0.2");
  StartHttps(options, Files("server", true));
  auto proxied = [&](const std::string& client) {
    TTlsClientOptions through = Trusting("ca", "alice");
    through.LocalAddress = "127.0.0.2";
    through.ProxyLine = "PROXY TCP4 " + client + " 127.0.0.1 40000 443\r\n";
    return through;
  };
  struct TCase {
    const char* Name;
    std::function<TReply()> Ask;
    unsigned Status;
    const char* Identity;  // of the audit line; none for an answered request
    const char* Address;
  };
  const TCase cases[] = {
      {"plain port", [&] { return Get(FPort, "/metrics"); }, 403, "127.0.0.1", "127.0.0.1"},
      {"HTTPS with a client certificate", [&] { return TTlsClient(FTlsPort, Trusting("ca", "alice")).Get("/metrics"); },
       403, "alice", "127.0.0.1"},
      {"HTTPS behind a proxy", [&] { return TTlsClient(FTlsPort, proxied("192.0.2.9")).Get("/metrics"); }, 403, "alice",
       "192.0.2.9"},
      {"HTTPS behind a proxy, for an allowed client",
       [&] { return TTlsClient(FTlsPort, proxied("10.1.2.3")).Get("/metrics"); }, 200, nullptr, nullptr},
      {"health, which outsiders may ask", [&] { return Get(FPort, "/healthz"); }, 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Ask().Status, c.Status) << c.Name;
    const auto lines = audit.Next();
    if (!c.Identity) {
      EXPECT_TRUE(lines.empty()) << c.Name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.Name;
    EXPECT_EQ(lines[0]["identity"], c.Identity) << c.Name;
    EXPECT_EQ(lines[0]["address"], c.Address) << c.Name;
    EXPECT_EQ(lines[0]["command"], "metrics") << c.Name;
    EXPECT_EQ(lines[0]["result"], "refused") << c.Name;
    EXPECT_EQ(lines[0]["reason"], "MetricsAllow") << c.Name;
  }
}

#ifndef _WIN32
struct TPictureSize {
  int Width = 0, Height = 0;
};
TPictureSize SizeOf(const std::string& bytes) {
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) return {};
  TPictureSize size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

class BrowseThumbnails : public BrowseServer {
 protected:
  void SetUp() override {
    // The thumbnailer is made ready before the base SetUp starts the server, since requests could
    // need it from then on.
    InitThumbnailer();
    BrowseServer::SetUp();
  }
  // Repeats the cache's layout: width, the first two digits of the digest, then the digest without
  // an extension. Digest(1) at width 320 is 320/00/ followed by its 40 digits. A change of the
  // layout in the service has to be made here too.
  fs::path Entry(const std::string& digest, int width) const {
    return ThumbnailDir() / std::to_string(width) / digest.substr(0, 2) / digest;
  }
};

TEST_F(BrowseThumbnails, EachWidthIsMadeOnceAndThenServedFromTheCache) {
  const std::string jpeg = MakePicture(1200, 800);
  auto row = AddPicture(jpeg);
  TClient client(FPort);
  std::map<int, std::string> first;
  for (int width : {160, 320, 640}) {
    auto reply = client.Get("/GetImage/hash/" + row.F_Hash + "?w=" + std::to_string(width));
    ASSERT_EQ(reply.Status, 200u) << reply.Body.substr(0, 200);
    EXPECT_EQ(reply.Field("content-type"), "image/jpeg");
    auto size = SizeOf(reply.Body);
    EXPECT_EQ(size.Width, width);
    EXPECT_NEAR(size.Height, width * 800 / 1200, 1);
    EXPECT_LT(reply.Body.size(), jpeg.size());
    EXPECT_EQ(reply.Field("etag"), "\"" + row.F_Hash + "-w" + std::to_string(width) + "\"");
    ASSERT_TRUE(fs::is_regular_file(Entry(row.F_Hash, width))) << width;
    first[width] = reply.Body;
  }
  // With the stored picture gone, only the cache can answer, and it does, in either case.
  fs::remove(StoredPath(row));
  for (int width : {160, 320, 640}) {
    auto before = fs::last_write_time(Entry(row.F_Hash, width));
    auto again = client.Get("/GetImage/hash/" + LowerAscii(row.F_Hash) + "?w=" + std::to_string(width));
    EXPECT_EQ(again.Status, 200u);
    EXPECT_TRUE(again.Body == first[width]) << width;
    EXPECT_EQ(fs::last_write_time(Entry(row.F_Hash, width)), before);
    auto cached = client.Send(http::verb::get, "/GetImage/hash/" + row.F_Hash + "?w=" + std::to_string(width),
                              {{http::field::if_none_match, again.Field("etag")}});
    EXPECT_EQ(cached.Status, 304u);
  }
  // The full picture itself is gone, as its file is.
  EXPECT_EQ(client.Get("/GetImage/hash/" + row.F_Hash).Status, 404u);
  // A row gone from the catalogue takes its thumbnails with it.
  ExpectJsonError(client.Get("/GetImage/hash/" + Digest(404) + "?w=320"), 404);
}

TEST_F(BrowseThumbnails, KeptThumbnailsAskedAgainFollowTheirFile) {
  const std::string jpeg = MakePicture(1200, 800);
  auto row = AddPicture(jpeg);
  const std::string target = "/GetImage/hash/" + row.F_Hash + "?w=320";
  TClient client(FPort);
  auto made = client.Get(target);
  ASSERT_EQ(made.Status, 200u);
  EXPECT_TRUE(client.Get(target).Body == made.Body);
  // The entry replaced underneath (another process making it anew): the new file, whole.
  const std::string other = MakePicture(320, 100, true);
  auto temporary = Entry(row.F_Hash, 320).string() + ".new";
  std::ofstream(temporary, std::ios::binary) << other;
  fs::rename(temporary, Entry(row.F_Hash, 320));
  auto replaced = client.Get(target);
  EXPECT_EQ(replaced.Status, 200u);
  EXPECT_EQ(replaced.Field("content-type"), "image/png");
  EXPECT_EQ(replaced.Field("content-length"), std::to_string(other.size()));
  EXPECT_TRUE(replaced.Body == other);
  // Removed: made again from the picture.
  fs::remove(Entry(row.F_Hash, 320));
  auto again = client.Get(target);
  EXPECT_EQ(again.Status, 200u);
  EXPECT_EQ(SizeOf(again.Body).Width, 320);
  EXPECT_TRUE(fs::is_regular_file(Entry(row.F_Hash, 320)));
  // The row the thumbnails found leaves the picture itself following its file: rewritten
  // in place, it is read anew, and with other content it is not the digest's picture.
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), jpeg);
  const std::string second = MakePicture(600, 400);
  auto stored = StoredPath(row).string() + ".new";
  std::ofstream(stored, std::ios::binary) << second;
  fs::rename(stored, StoredPath(row));
  EXPECT_EQ(client.Get(target).Status, 200u);
  ExpectJsonError(client.Get("/GetImage/hash/" + row.F_Hash), 404);
  // Nor is a thumbnail made from it.
  fs::remove(Entry(row.F_Hash, 160));
  ExpectJsonError(client.Get("/GetImage/hash/" + row.F_Hash + "?w=160"), 404);
  EXPECT_FALSE(fs::exists(Entry(row.F_Hash, 160)));
  std::ofstream(stored, std::ios::binary) << jpeg;
  fs::rename(stored, StoredPath(row));
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), jpeg);
}

// Content gone from the store (deleted, expired, replaced) takes its thumbnails and its
// known place with it.
TEST_F(BrowseThumbnails, ForgottenContentLosesItsThumbnailsAndKnownPlace) {
  const std::string jpeg = MakePicture(800, 600);
  auto row = AddPicture(jpeg);
  auto kept = AddPicture(MakePicture(640, 480));
  TClient client(FPort);
  for (const auto& digest : {row.F_Hash, kept.F_Hash})
    for (int width : kThumbnailWidths)
      ASSERT_EQ(client.Get("/GetImage/hash/" + digest + "?w=" + std::to_string(width)).Status, 200u);
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), jpeg);
  ForgetStoredContent(LowerAscii(row.F_Hash), ThumbnailDir());
  for (int width : kThumbnailWidths) {
    EXPECT_FALSE(fs::exists(Entry(row.F_Hash, width))) << width;
    EXPECT_TRUE(fs::exists(Entry(kept.F_Hash, width))) << width;
  }
  // Its known place is forgotten too: the catalogue is asked again, and the row there
  // still leads to the picture, whose thumbnail is made anew.
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), jpeg);
  EXPECT_EQ(client.Get("/GetImage/hash/" + row.F_Hash + "?w=160").Status, 200u);
  EXPECT_TRUE(fs::exists(Entry(row.F_Hash, 160)));
}

TEST_F(BrowseThumbnails, SmallPicturesAreNotEnlargedAndAlphaStaysPng) {
  // The width asked for is an upper limit: a picture 100 wide stays 100 wide at w=640.
  auto small = AddPicture(MakePicture(100, 60), "K1");
  auto reply = Get(FPort, "/GetImage/hash/" + small.F_Hash + "?w=640");
  ASSERT_EQ(reply.Status, 200u);
  EXPECT_EQ(SizeOf(reply.Body).Width, 100);
  auto png = AddPicture(MakePicture(900, 300, true), "K2");
  auto thumb = Get(FPort, "/GetImage/hash/" + png.F_Hash + "?w=160");
  ASSERT_EQ(thumb.Status, 200u);
  // JPEG has no alpha channel, so a picture that has one must stay PNG to keep it.
  EXPECT_EQ(thumb.Field("content-type"), "image/png");
  EXPECT_EQ(SizeOf(thumb.Body).Width, 160);
}

TEST_F(BrowseThumbnails, WidthsOutsideTheSetAre400) {
  const auto jpeg = MakePicture(400, 300);
  auto row = AddPicture(jpeg);
  for (const char* query : {"?w=100", "?w=", "?w=abc", "?w=320x", "?w=-320", "?w=99999999999", "?w=0320"}) {
    auto reply = Get(FPort, "/GetImage/hash/" + row.F_Hash + query);
    // The width is read as a number, so a leading zero still means 320 and is accepted. The others
    // fail as a number outside the set, empty, followed by other text, negative or too large.
    if (std::string(query) == "?w=0320") {
      EXPECT_EQ(reply.Status, 200u) << query;
      continue;
    }
    ExpectJsonError(reply, 400);
  }
  // Other parameters leave the picture as it is.
  auto whole = Get(FPort, "/GetImage/hash/" + row.F_Hash + "?width=320");
  EXPECT_EQ(whole.Status, 200u);
  EXPECT_TRUE(whole.Body == jpeg);
}

// The I/O thread's path for kept thumbnails and the worker's read w by one rule: a kept
// thumbnail is answered by either with the same length and tag, and a width that the
// worker refuses is left to the worker's 400.
TEST_F(BrowseThumbnails, BothPathsReadTheWidthAlike) {
  auto row = AddPicture(MakePicture(400, 300));
  const std::string base = "/GetImage/hash/" + row.F_Hash + "?w=";
  ASSERT_EQ(Get(FPort, base + "320").Status, 200u);
  TWebSettings settings;
  settings.Thumbnails = TThumbnailCache(ThumbnailDir());
  struct Case {
    const char* Width;
    unsigned Status;
  } cases[] = {{"320", 200},  {"0320", 200},  {"%33%32%30", 200}, {"0", 400},     {"", 400},
               {"3200", 400}, {"00320", 400}, {"320x", 400},      {"%33%32", 400}};
  for (const auto& c : cases) {
    const std::string target = base + c.Width;
    auto reply = Get(FPort, target);
    EXPECT_EQ(reply.Status, c.Status) << target;
    TWebRequest request;
    request.Method = "GET";
    request.Target = target;
    auto known = TDataModule1(settings).AnswerKnownPicture(request);
    if (c.Status != 200) {
      EXPECT_FALSE(known) << target;
      continue;
    }
    ASSERT_TRUE(known) << target;
    EXPECT_EQ(known->Status, 200) << target;
    EXPECT_EQ(known->BodySize(), reply.Body.size()) << target;
    EXPECT_EQ(reply.Field("etag"), "\"" + row.F_Hash + "-w320\"") << target;
    auto tag = std::find_if(known->Headers.begin(), known->Headers.end(),
                            [](const auto& field) { return field.first == "ETag"; });
    ASSERT_NE(tag, known->Headers.end()) << target;
    EXPECT_EQ(tag->second, reply.Field("etag")) << target;
  }
}

TEST_F(BrowseThumbnails, UnreadablePicturesAre415AndNotTriedAgain) {
  auto row = AddPicture(RandomBytes(20000, 50));
  auto reply = Get(FPort, "/GetImage/hash/" + row.F_Hash + "?w=320");
  ExpectJsonError(reply, 415);
  // A JPEG signature over garbage fails too; a cut-off JPEG is shown as far as it goes,
  // as browsers do.
  auto fake = AddPicture("\xFF\xD8\xFF\xE0" + RandomBytes(5000, 51), "K2");
  ExpectJsonError(Get(FPort, "/GetImage/hash/" + fake.F_Hash + "?w=160"), 415);
  auto cut = AddPicture(MakePicture(800, 600).substr(0, 30000), "K3");
  auto partial = Get(FPort, "/GetImage/hash/" + cut.F_Hash + "?w=160");
  EXPECT_EQ(partial.Status, 200u);
  EXPECT_EQ(SizeOf(partial.Body).Width, 160);
  // The failure is remembered by digest: a readable file now under the row is not
  // looked at again (a digest cannot change its content). It has the row's size, as a
  // file of another is not the digest's content at all.
  std::string readable = MakePicture(200, 150);
  ASSERT_LT(readable.size(), 20000u);
  readable.resize(20000, '\0');
  WriteStored(row, readable);
  for (int width : {160, 320, 640})
    ExpectJsonError(Get(FPort, "/GetImage/hash/" + row.F_Hash + "?w=" + std::to_string(width)), 415);
  EXPECT_FALSE(fs::exists(Entry(row.F_Hash, 320)));
}

TEST_F(BrowseThumbnails, ManyAtOnceForTheSamePictureAllSucceed) {
  // A large picture takes longer to shrink, so the six requests are likely to overlap before the
  // first has filled the cache.
  auto row = AddPicture(MakePicture(2000, 1500));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      auto reply = Get(FPort, "/GetImage/hash/" + row.F_Hash + "?w=320");
      if (reply.Status == 200 && SizeOf(reply.Body).Width == 320) ++good;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 6);
  // Nothing half-written is left beside the entry.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(Entry(row.F_Hash, 320).parent_path())) {
    ++files;
    // The directory may hold nothing but the finished entry, so any temporary file must have been
    // renamed or removed by the time the replies are out.
    EXPECT_EQ(entry.path().filename(), row.F_Hash);
  }
  EXPECT_EQ(files, 1u);
}

// The resident memory of this process, and its highest value while work runs.
std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class TPeakResident {
 public:
  TPeakResident()
      : FPeak(ResidentBytes()), FSampler([this] {
          while (!FDone) {
            FPeak = std::max<std::uint64_t>(FPeak, ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  std::uint64_t Stop() {
    FDone = true;
    if (FSampler.joinable()) FSampler.join();
    return FPeak;
  }
  ~TPeakResident() { Stop(); }

 private:
  std::atomic<bool> FDone{false};
  std::atomic<std::uint64_t> FPeak;
  std::thread FSampler;
};

std::string TooLargeMark(const fs::path& dir, const std::string& digest) {
  return ThumbnailMarkPath(dir, digest, TThumbnailMark::TooLarge).string();
}

// Bombs: a 190-byte progressive JPEG of 50000 x 50000 would take 5 GB to decode, one of
// 20000 x 20000 800 MB, a 48 KB interlaced PNG of 20000 x 20000 400 MB. Each is refused
// from its header (422), without its memory, and remembered by digest on disk, so that
// a server started afresh refuses it without opening it.
TEST_F(BrowseThumbnails, BombsAreRefusedFromTheirHeaderAndRemembered) {
  const std::string bombs[] = {bombs::ProgressiveJpeg(50000, 50000), bombs::ProgressiveJpeg(20000, 20000),
                               bombs::InterlacedPng(20000, 20000)};
  std::vector<PictureRecord> rows;
  for (const auto& bomb : bombs) rows.push_back(AddPicture(bomb, "K" + std::to_string(rows.size())));
  const std::uint64_t before = ResidentBytes();
  TPeakResident peak;
  for (const auto& row : rows) {
    for (int width : {160, 320}) {
      auto reply = Get(FPort, "/GetImage/hash/" + row.F_Hash + "?w=" + std::to_string(width));
      ExpectJsonError(reply, 422);
      EXPECT_NE(reply.Body.find("too large"), std::string::npos) << reply.Body;
    }
    EXPECT_TRUE(fs::is_regular_file(TooLargeMark(ThumbnailDir(), row.F_Hash))) << row.F_Hash;
  }
  const std::uint64_t highest = peak.Stop();
  EXPECT_LT(highest, before + 100 * 1024 * 1024)
      << "resident " << before / 1024 << " KiB before, peak " << highest / 1024 << " KiB";
  // Another server on the same directory: the mark answers, even with a readable picture
  // under the row now (a digest cannot change its content).
  StartServer({});
  WriteStored(rows[0], MakePicture(400, 300));
  ExpectJsonError(Get(FPort, "/GetImage/hash/" + rows[0].F_Hash + "?w=640"), 422);
  EXPECT_FALSE(fs::exists(Entry(rows[0].F_Hash, 640)));
}

// A picture decoded whole counts four times its pixels; a mark of one too large counts
// only while the limit is below its cost.
TEST_F(BrowseThumbnails, PicturesDecodedWholeCountFourTimesTheirPixels) {
  THttpServerOptions options;
  options.Thumbnails.MaxPixels = 1'000'000;
  StartServer(options);
  struct TCase {
    std::string Picture;
    unsigned Status;
  };
  const TCase cases[] = {
      {MakePicture(1200, 800), 200},                 // 0.96 M, decoded as it streams
      {MakePicture(1300, 800), 422},                 // 1.04 M
      {bombs::ProgressiveJpeg(500, 500, "a"), 200},  // 4 x 0.25 M
      {bombs::ProgressiveJpeg(501, 500, "b"), 422},  // 4 x 0.2505 M
      {bombs::InterlacedPng(400, 600, "c"), 200},    // 4 x 0.24 M
      {bombs::InterlacedPng(600, 600, "d"), 422},    // 4 x 0.36 M
  };
  std::vector<PictureRecord> rows;
  for (const auto& c : cases) {
    rows.push_back(AddPicture(c.Picture, "K" + std::to_string(rows.size())));
    auto reply = Get(FPort, "/GetImage/hash/" + rows.back().F_Hash + "?w=160");
    EXPECT_EQ(reply.Status, c.Status) << "case " << rows.size() << ": " << reply.Body;
  }
  options.Thumbnails.MaxPixels = 1'500'000;
  StartServer(options);
  for (std::size_t i : {1u, 3u, 5u})
    EXPECT_EQ(Get(FPort, "/GetImage/hash/" + rows[i].F_Hash + "?w=160").Status, 200u) << i;
}

// Only the loaders of JPEG, PNG, WebP, GIF, TIFF and HEIF may run: a PPM, a matrix file
// or an SVG, which libvips would read otherwise, is a picture it cannot read.
TEST_F(BrowseThumbnails, LoadersOutsideTheAllowedOnesAreBlocked) {
  const std::string ppm = "P6\n4 4\n255\n" + std::string(48, '\x7F');
  const std::string matrix = "2 2\n1 2\n3 4\n";
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\"><rect width=\"40\" "
      "height=\"40\"/></svg>";
  for (const auto& picture : {ppm, matrix, svg}) {
    auto row = AddPicture(picture, "K" + std::to_string(picture.size()));
    ExpectJsonError(Get(FPort, "/GetImage/hash/" + row.F_Hash + "?w=160"), 415);
  }
  VipsImage* image = vips_image_new_from_buffer(ppm.data(), ppm.size(), "", nullptr);
  EXPECT_EQ(image, nullptr) << "the PPM loader is not blocked";
  if (image) g_object_unref(image);
  vips_error_clear();
}

// Sixteen distinct bombs at once take neither the memory they declare nor the threads
// that answer lookups.
TEST_F(BrowseThumbnails, LookupsAreAnsweredWhileBombsArrive) {
  const std::string jpeg = MakePicture(600, 400);
  auto plain = AddPicture(jpeg, "K0");
  std::vector<PictureRecord> rows;
  for (int i = 0; i < 16; ++i)
    rows.push_back(AddPicture(i % 2 ? bombs::InterlacedPng(20000, 20000, std::to_string(i))
                                    : bombs::ProgressiveJpeg(20000, 20000, std::to_string(i)),
                              "B" + std::to_string(i)));
  const std::uint64_t before = ResidentBytes();
  TPeakResident peak;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (const auto& row : rows)
    clients.emplace_back([&, hash = row.F_Hash] {
      if (Get(FPort, "/GetImage/hash/" + hash + "?w=320").Status == 422) ++refused;
    });
  ExpectPicture(Get(FPort, "/GetImage/hash/" + plain.F_Hash), jpeg, "image/jpg");
  for (auto& client : clients) client.join();
  const std::uint64_t highest = peak.Stop();
  EXPECT_EQ(refused.load(), 16);
  EXPECT_LT(highest, before + 100 * 1024 * 1024)
      << "resident " << before / 1024 << " KiB before, peak " << highest / 1024 << " KiB";
}

// ThumbnailCacheMB: past the bound, the oldest thumbnails go first, and the directory
// stays within it.
TEST_F(BrowseThumbnails, TheDirectoryIsBoundedOldestFirst) {
  std::vector<PictureRecord> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(AddPicture(MakePicture(900 + i, 600), "K" + std::to_string(i)));
  ASSERT_EQ(Get(FPort, "/GetImage/hash/" + rows[0].F_Hash + "?w=320").Status, 200u);
  const auto one = fs::file_size(Entry(rows[0].F_Hash, 320));
  THttpServerOptions options;
  options.Thumbnails.CacheBytes = one * 7 / 2;
  StartServer(options);
  auto held = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ThumbnailDir() / "320"))
      if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
  };
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(Get(FPort, "/GetImage/hash/" + rows[i].F_Hash + "?w=320").Status, 200u);
    EXPECT_LE(held(), options.Thumbnails.CacheBytes * 11 / 10) << i;  // thumbnails differ a little in size
    EXPECT_TRUE(fs::exists(Entry(rows[i].F_Hash, 320))) << i;
  }
  EXPECT_FALSE(fs::exists(Entry(rows[0].F_Hash, 320)));
  EXPECT_FALSE(fs::exists(Entry(rows[1].F_Hash, 320)));
  // A thumbnail removed is made again when asked.
  EXPECT_EQ(Get(FPort, "/GetImage/hash/" + rows[0].F_Hash + "?w=320").Status, 200u);
}
#endif

TEST_F(BrowseServer, ThePageAndItsFilesAreServedFromTheBinary) {
  auto page = Get(FPort, "/");
  EXPECT_EQ(page.Status, 200u);
  EXPECT_EQ(page.Field("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("<script src=\"/ui/app.js\"></script>"), std::string::npos);
  auto script = Get(FPort, "/ui/app.js");
  EXPECT_EQ(script.Status, 200u);
  EXPECT_EQ(script.Field("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.Body.find("/api/bills"), std::string::npos);
  EXPECT_EQ(Get(FPort, "/ui/style.css").Field("content-type"), "text/css; charset=utf-8");
  // The files are looked up by exact name, so a path with dots finds nothing, and unknown /api
  // names get a JSON 404 like the other routes.
  for (const char* target : {"/ui/", "/ui/none.js", "/ui/../web_page.cpp", "/api/", "/api/nothing"})
    ExpectJsonError(Get(FPort, target), 404);
  auto post = TClient(FPort).Send(http::verb::post, "/api/bills");
  EXPECT_EQ(post.Status, 405u);
}

TEST_P(BrowseRoutes, RecentBillsNewestFirstAPageAtATime) {
  // Bill i's newest picture is on day i; bill 3 has an older second picture.
  for (int i = 1; i <= 5; ++i) {
    auto row = AddPicture(RandomBytes(100, 60 + i), "B" + std::to_string(i), "A");
    row.F_AUTOID = "{DATED-" + std::to_string(i) + "}";
    row.F_Hash = Digest(600 + i);
    row.F_Datetime = EncodeOleDate({2024, 3, i, 10, 0, 0, 0});
    Catalogue({row});
  }
  auto older = AddPicture(RandomBytes(100, 70), "B3", "A");
  std::vector<std::string> seen;
  std::string next;
  for (int page = 0; page < 5; ++page) {
    auto reply = Get(FPort, "/api/bills?limit=2" + (next.empty() ? std::string() : "&before=" + UrlEscape(next)));
    ASSERT_EQ(reply.Status, 200u) << reply.Body;
    auto body = json::parse(reply.Body);
    for (const auto& bill : body["bills"]) {
      seen.push_back(bill["KeyID"].get<std::string>());
      if (bill["KeyID"] == "B3") {
        EXPECT_EQ(bill["Pictures"], 3);
      }
      EXPECT_EQ(bill["Action"], "A");
      EXPECT_EQ(bill["ShopID"], "S01");
    }
    if (body["next"].is_null()) break;
    next = body["next"].get<std::string>();
  }
  // AddPicture's own rows are dated 2024-01-02, before every dated one.
  EXPECT_EQ(seen, (std::vector<std::string>{"B5", "B4", "B3", "B2", "B1"}));
  (void)older;
  auto first = json::parse(Get(FPort, "/api/bills?limit=1").Body);
  EXPECT_EQ(first["bills"][0]["Newest"], "2024-03-05T10:00:00.000");
  EXPECT_EQ(first["bills"][0]["Cover"], Digest(605));
  for (const char* bad :
       {"/api/bills?limit=0", "/api/bills?limit=101", "/api/bills?limit=x", "/api/bills?before=nonsense"})
    ExpectJsonError(Get(FPort, bad), 400);
}

TEST_P(BrowseRoutes, BillsFoundByShopUserAndDay) {
  struct TOwned {
    const char* Key;
    const char* Shop;
    const char* User;
    int Day;
  };
  // Rows alone: a list of bills opens no file.
  int made = 0;
  for (const TOwned& owned : {TOwned{"F1", "S01", "U07", 3}, TOwned{"F2", "O'Brien", "U07", 4},
                              TOwned{"F3", "S01", "U'9", 4}, TOwned{"F4", "S02", "U07", 4}}) {
    PictureRecord row;
    row.F_Hash = Digest(700 + ++made);
    row.F_AUTOID = "{" + row.F_Hash.substr(0, 36) + "}";
    row.F_FullName = row.F_Name = std::to_string(made) + ".jpg";
    row.F_Size = 100;
    row.F_Action = "A";
    row.F_KeyID = owned.Key;
    row.F_ShopID = owned.Shop;
    row.F_UserID = owned.User;
    row.F_BaseDir = std::string(owned.Shop) + "-" + owned.User + "\\A-" + owned.Key + "\\";
    // The last moment of the day: a day's end is not the next day.
    row.F_Datetime = EncodeOleDate({2024, 3, owned.Day, 23, 59, 59, 0});
    Catalogue({row});
  }
  struct TCase {
    const char* Query;
    std::vector<std::string> Keys;
  };
  for (const TCase& c : {TCase{"shop=S01", {"F3", "F1"}}, TCase{"shop=O%27Brien", {"F2"}}, TCase{"user=U%279", {"F3"}},
                         TCase{"shop=S01&user=U07", {"F1"}}, TCase{"date=2024-03-04", {"F2", "F3", "F4"}},
                         TCase{"date=2024-03-03&user=U07", {"F1"}}, TCase{"date=2024-03-05", {}},
                         TCase{"shop=S01&date=2024-03-04&limit=1", {"F3"}}, TCase{"shop=", {"F2", "F3", "F4", "F1"}}}) {
    auto reply = Get(FPort, std::string("/api/bills?") + c.Query);
    ASSERT_EQ(reply.Status, 200u) << c.Query << ": " << reply.Body;
    std::vector<std::string> keys;
    const auto body = json::parse(reply.Body);
    for (const auto& bill : body["bills"]) keys.push_back(bill["KeyID"].get<std::string>());
    EXPECT_EQ(keys, c.Keys) << c.Query;
  }
  for (const char* bad : {"/api/bills?date=2024-02-30", "/api/bills?date=2024-3-04", "/api/bills?date=tomorrow",
                          "/api/bills?date=2024-13-01"})
    ExpectJsonError(Get(FPort, bad), 400);
}

TEST_P(BrowseRoutes, APictureByDigestNamesItsBill) {
  auto row = AddPicture(RandomBytes(100, 130), "K77", "B");
  std::string lower = row.F_Hash;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto reply = Get(FPort, "/api/picture?digest=" + lower);
  ASSERT_EQ(reply.Status, 200u) << reply.Body;
  auto body = json::parse(reply.Body);
  EXPECT_EQ(body["digest"], row.F_Hash);
  ASSERT_EQ(body["rows"].size(), 1u);
  EXPECT_EQ(body["rows"][0]["F_KeyID"], "K77");
  EXPECT_EQ(body["rows"][0]["F_Action"], "B");
  EXPECT_EQ(body["rows"][0]["F_ShopID"], "S01");
  ExpectJsonError(Get(FPort, "/api/picture?digest=" + std::string(40, '0')), 404);
  for (const char* bad : {"/api/picture", "/api/picture?digest=", "/api/picture?digest=XYZ",
                          "/api/picture?digest=0000000000000000000000000000000000000%27--"})
    ExpectJsonError(Get(FPort, bad), 400);
}

// Paged from the newest pictures down: bills of equal newest dates by key and action,
// a bill with pictures on many dates once at its newest, undated bills last, every bill
// once across the pages whatever the page size.
TEST_P(BrowseRoutes, RecentBillsPagesMeetEveryBillOnceInOrder) {
  std::vector<PictureRecord> rows;
  const auto add = [&](const std::string& key, const std::string& action, double date, bool undated = false) {
    PictureRecord row;
    row.F_AUTOID = "{BILLS-" + std::to_string(rows.size()) + "}";
    row.F_FullName = std::to_string(rows.size()) + ".jpg";
    row.F_Hash = Digest(static_cast<unsigned>(700 + rows.size()));
    row.F_Action = action;
    row.F_Datetime = date;
    row.F_BaseDir = "S01-U07\\" + action + "-" + key + "\\";
    row.F_KeyID = key;
    row.F_UserID = "U07";
    row.F_ShopID = "S01";
    if (undated) row.NullMask = static_cast<std::uint16_t>(1u << static_cast<int>(TPictureField::F_Datetime));
    rows.push_back(row);
  };
  for (int i = 0; i < 30; ++i)
    add("MANY", "A", 45010 - i);  // newest of all, and its old pictures below every other bill
  add("T2", "A", 45005);
  add("T1", "B", 45005);
  add("T1", "A", 45005);
  add("T1", "A", 44000);
  add("OLD", "A", 44990);
  add("NODATE", "A", 0, true);
  Catalogue(rows);
  const std::vector<std::string> expected{"MANY/A", "T1/A", "T1/B", "T2/A", "OLD/A", "NODATE/A"};
  for (int limit : {1, 2, 4, 100}) {
    std::vector<std::string> seen;
    std::string next;
    for (int page = 0; page < 10; ++page) {
      auto reply = Get(FPort, "/api/bills?limit=" + std::to_string(limit) +
                                  (next.empty() ? std::string() : "&before=" + UrlEscape(next)));
      ASSERT_EQ(reply.Status, 200u) << reply.Body;
      auto body = json::parse(reply.Body);
      for (const auto& bill : body["bills"]) {
        seen.push_back(bill["KeyID"].get<std::string>() + "/" + bill["Action"].get<std::string>());
        if (bill["KeyID"] == "MANY") {
          EXPECT_EQ(bill["Pictures"], 30);
        }
        if (bill["KeyID"] == "T1" && bill["Action"] == "A") {
          EXPECT_EQ(bill["Pictures"], 2);
        }
      }
      if (body["next"].is_null()) break;
      next = body["next"].get<std::string>();
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
}

TEST_F(BrowseServer, ABillsRowsInCatalogueOrderWithPaging) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 7; ++i) hashes.push_back(AddPicture(RandomBytes(100, 80 + i), "K9", i < 5 ? "A" : "B").F_Hash);
  auto all = json::parse(Get(FPort, "/api/bill?key=K9").Body);
  EXPECT_EQ(all["total"], 7);
  EXPECT_TRUE(all["Action"].is_null());
  // The whole bill's shops, users, actions and dates, on every page.
  EXPECT_EQ(all["about"]["Actions"], json::parse(R"(["A","B"])"));
  EXPECT_EQ(all["about"]["ShopIDs"], json::parse(R"(["S01"])"));
  EXPECT_EQ(all["about"]["UserIDs"], json::parse(R"(["U07"])"));
  EXPECT_EQ(all["about"]["First"], "2024-01-02T03:04:05.067");
  EXPECT_EQ(all["about"]["Last"], "2024-01-02T03:04:05.067");
  auto page = json::parse(Get(FPort, "/api/bill?key=K9&action=A&offset=2&limit=2").Body);
  EXPECT_EQ(page["about"]["Actions"], json::parse(R"(["A"])"));
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["offset"], 2);
  ASSERT_EQ(page["rows"].size(), 2u);
  // The rows and their order are those of /GetImage/key.
  auto key = Rows(Get(FPort, "/GetImage/key/K9/A"), "key");
  EXPECT_EQ(page["rows"][0], json::parse(key[2].dump()));
  EXPECT_EQ(page["rows"][1], json::parse(key[3].dump()));
  EXPECT_EQ(json::parse(Get(FPort, "/api/bill?key=K9&action=A&offset=4").Body)["rows"].size(), 1u);
  EXPECT_EQ(json::parse(Get(FPort, "/api/bill?key=K9&action=A&offset=9").Body)["rows"].size(), 0u);
  auto missing = Get(FPort, "/api/bill?key=NOPE");
  ExpectJsonError(missing, 404);
  EXPECT_EQ(json::parse(missing.Body)["error"], "no such bill");
  for (const char* bad : {"/api/bill", "/api/bill?key=", "/api/bill?key=K9&limit=0", "/api/bill?key=K9&offset=-1"})
    ExpectJsonError(Get(FPort, bad), 400);
  // A key with a quote and an escaped blank is matched as text.
  AddPicture(RandomBytes(50, 90), "O'Brien X", "A");
  EXPECT_EQ(json::parse(Get(FPort, "/api/bill?key=O%27Brien+X").Body)["total"], 1);
  // Without a catalogue the page is told so, apart from an empty answer.
  InstallDBPool(nullptr);
  auto unreachable = Get(FPort, "/api/bill?key=K9");
  ExpectJsonError(unreachable, 503);
  ExpectJsonError(Get(FPort, "/api/bills"), 503);
  InstallDBPool(FPool);
}

TEST_P(BrowseSendPaths, PicturesAskedAgainFollowTheirFileAndTheCatalogue) {
  const std::string first = RandomBytes(300'000, 95);
  // Another type from the first, so that a type kept with the place shows if stale.
  const std::string second = std::string("\x89PNG\r\n\x1A\n", 8) + RandomBytes(280'000, 96);
  auto row = AddPicture(first);
  THttpServerOptions options = Options();
  options.PictureTypeByContent = true;
  StartServer(options);
  TClient client(FPort);
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), first, "application/octet-stream");
  // Another process moves the picture and its row: the old place is gone, so the
  // catalogue is asked again and gives the new one.
  auto moved = row;
  moved.F_BaseDir = "S01-U07\\A-MOVED\\";
  WriteStored(moved, first);
  fs::remove(StoredPath(row));
  EditRow(row.F_Hash, moved);
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), first, "application/octet-stream");
  // A file rewritten in place (renamed over) is read anew, never the old bytes; with other
  // content under its row, it is not the digest's picture at all.
  auto temporary = StoredPath(moved).string() + ".new";
  std::ofstream(temporary, std::ios::binary) << second;
  fs::rename(temporary, StoredPath(moved));
  ExpectJsonError(client.Get("/GetImage/hash/" + row.F_Hash), 404);
  ExpectJsonError(client.Get("/GetImage/hash/" + row.F_Hash), 404);
  std::ofstream(temporary, std::ios::binary) << first;
  fs::rename(temporary, StoredPath(moved));
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), first, "application/octet-stream");
  ExpectPicture(client.Get("/GetImage/hash/" + row.F_Hash), first, "application/octet-stream");
  // Gone altogether: 404, as without the cache.
  fs::remove(StoredPath(moved));
  ExpectJsonError(client.Get("/GetImage/hash/" + row.F_Hash), 404);
}

// Each I/O thread answers a known picture from a table of its own: content forgotten on
// one thread (here the test's, as a filing does it) is forgotten on all of them, so that
// no connection, whichever thread holds it, is answered from the old place.
TEST_P(BrowseSendPaths, ForgottenContentIsForgottenOnEveryIoThread) {
  const std::string first = RandomBytes(30'000, 97), second = RandomBytes(30'000, 98);
  auto row = AddPicture(first);
  THttpServerOptions options = Options();
  options.IoThreads = 3;
  options.ConnectionsPerThread = 0;
  StartServer(options);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TClient>(FPort));
    ExpectPicture(clients.back()->Get("/GetImage/hash/" + row.F_Hash), first);
  }
  ASSERT_EQ(FServer->IoThreadConnections(), (std::vector<int>{1, 1, 1}));
  // Each thread asks again, so that each has the place in its own table.
  for (auto& client : clients) ExpectPicture(client->Get("/GetImage/hash/" + row.F_Hash), first);
  // The row now leads to other bytes of the same size, and the old file stays, unchanged:
  // only the forgetting can send the next request to the catalogue.
  auto replaced = row;
  replaced.F_BaseDir = "S01-U07\\A-REPLACED\\";
  WriteStored(replaced, second);
  EditRow(row.F_Hash, replaced);
  ForgetStoredContent(row.F_Hash, ThumbnailDir());
  for (auto& client : clients) ExpectPicture(client->Get("/GetImage/hash/" + row.F_Hash), second);
}

}  // namespace
}  // namespace picserver
