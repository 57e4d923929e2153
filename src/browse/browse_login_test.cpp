// The browsing login over real HTTP on 127.0.0.1: a real server, a real users file of
// Argon2id hashes, a real SQLite catalogue with a stored picture, the real audit file.
#include "browse/browse_login.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "browse/browse_users.h"
#include "browse/http_server.h"
#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/testing/test_audit.h"
#include "common/testing/test_certificates.h"
#include "common/testing/test_file_access.h"
#include "common/text.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

const char kAlicePassword[] = "correct horse battery";
const char kBobPassword[] = "bob's own secret";
const char kPictureBytes[] = "stored picture bytes";
const char kDigest[] = "0123456789ABCDEF0123456789ABCDEF01234567";

struct TReply {
  unsigned Status = 0;
  std::map<std::string, std::string> Fields;  // lower-case names
  std::vector<std::string> Cookies;           // each Set-Cookie field
  std::string Body;
  std::string Field(const std::string& name) const {
    auto it = Fields.find(name);
    return it == Fields.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return Fields.count(name) > 0; }
};

// One request on a connection of its own; over HTTPS when ca (the authority to trust)
// is given.
TReply Send(std::uint16_t port, http::verb verb, const std::string& target, const Fields& fields = {},
            const std::string& body = {}, const fs::path& ca = {}) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  beast::ssl_stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!ca.empty()) {
    context.load_verify_file(ca.string());
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.handshake(asio::ssl::stream_base::client);
  }
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : fields) request.set(name, value);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = body;
  }
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (ca.empty()) {
    http::write(stream.next_layer(), request);
    http::read(stream.next_layer(), buffer, response);
  } else {
    http::write(stream, request);
    http::read(stream, buffer, response);
  }
  TReply reply;
  reply.Status = response.result_int();
  for (const auto& field : response) {
    const std::string name = LowerAscii(std::string(field.name_string()));
    reply.Fields[name] = std::string(field.value());
    if (name == "set-cookie") reply.Cookies.emplace_back(field.value());
  }
  reply.Body = response.body();
  return reply;
}

TReply Get(std::uint16_t port, const std::string& target, const Fields& fields = {}) {
  return Send(port, http::verb::get, target, fields);
}

std::pair<std::string, std::string> Basic(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  std::string out(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return {"Authorization", "Basic " + out};
}

std::string FormEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escaped);
  }
  return out;
}

std::string FormBody(const std::string& user, const std::string& password, const std::string& next = {},
                     const std::string& token = {}) {
  return "user=" + FormEscape(user) + "&password=" + FormEscape(password) + "&next=" + FormEscape(next) +
         (token.empty() ? "" : "&token=" + FormEscape(token));
}

// The Set-Cookie field of the cookie name; empty when there is none.
std::string SetCookie(const TReply& reply, const std::string& name) {
  for (const auto& cookie : reply.Cookies)
    if (cookie.starts_with(name + "=")) return cookie;
  return {};
}

// The value a Set-Cookie field gives its cookie.
std::string CookieValueOf(const std::string& setCookie) {
  const auto equals = setCookie.find('=');
  if (equals == std::string::npos) return {};
  return setCookie.substr(equals + 1, setCookie.find(';') - equals - 1);
}

// The login form as a browser holds it: the cookie of GET /login and its form's token.
struct TLoginForm {
  std::string Cookie;  // as a Cookie field sends it back
  std::string Token;
};

TLoginForm FormOf(const TReply& page, const std::string& cookie = {}) {
  TLoginForm form;
  const std::string set = SetCookie(page, "picserver_login");
  form.Cookie = set.empty() ? cookie : set.substr(0, set.find(';'));
  const std::string marker = "name=\"token\" type=\"hidden\" value=\"";
  const auto at = page.Body.find(marker);
  if (at != std::string::npos)
    form.Token = page.Body.substr(at + marker.size(), page.Body.find('"', at + marker.size()) - at - marker.size());
  return form;
}

// The session a login gives, as a Cookie field sends it back.
std::pair<std::string, std::string> CookieOf(const TReply& reply) {
  const std::string set = SetCookie(reply, "picserver_session");
  return {"Cookie", "theme=dark; " + set.substr(0, set.find(';'))};
}

class BrowseLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* resources = std::getenv("PICSERVER_RESOURCES");
    if (!resources || !*resources) GTEST_SKIP() << "PICSERVER_RESOURCES is not set";
    std::random_device random;
    FRoot = fs::temp_directory_path() / ("picserver-login-" + std::to_string(random()) + std::to_string(random()));
    FHome = FRoot / "home";
    fs::create_directories(FHome);
    fs::create_directories(FRoot / "log");
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(resources)))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), FHome / entry.path().filename());
    TIniFile ini(FHome / "System.ini");
    ini.WriteString("DataBase", "Driver", "sqlite");
    ini.WriteString("DataBase", "File", "127.0.0.1:login");
    ASSERT_TRUE(ini.Save());
    FPool = std::make_shared<TDBPool>(FHome, TDBPoolConfig{2, 0, 30});
    FPool->Init();
    InstallDBPool(FPool);
    const fs::path storage = FRoot / "storage";
    PublishStorageDir(WithTrailingSeparator(Utf8FromPath(storage)));
    PictureRecord row;
    row.F_AUTOID = "{00000000-0000-0000-0000-000000000001}";
    row.F_FullName = "45300.25000.jpg";
    row.F_Hash = kDigest;
    row.F_Size = static_cast<std::int32_t>(sizeof kPictureBytes - 1);
    row.F_Name = row.F_FullName;
    row.F_Action = "A";
    row.F_Datetime = EncodeOleDate({2024, 1, 9, 6, 0, 0, 0});
    row.F_BaseDir = "S01-U07\\A-K1\\";
    row.F_KeyID = "K1";
    row.F_UserID = "U07";
    row.F_ShopID = "S01";
    fs::create_directories(storage / "uploaded" / "S01-U07" / "A-K1");
    std::ofstream(storage / "uploaded" / "S01-U07" / "A-K1" / row.F_FullName, std::ios::binary) << kPictureBytes;
    TPictureDataSet set;
    set.Append(row);
    int errors = 0;
    std::string message;
    TQueryHelp::Save(set.Delta(), errors, message);
    ASSERT_EQ(errors, 0) << message;
    SetUserHash(UsersFile(), "alice", HashPassword(kAlicePassword));
    SetUserHash(UsersFile(), "bob", HashPassword(kBobPassword));
    FAudit = std::make_unique<TAuditFileReader>(FRoot / "log");
  }

  void TearDown() override {
    if (FServer) FServer->Stop();
    FServer.reset();
    FLogin.reset();
    FAudit.reset();
    InstallDBPool(nullptr);
    FPool.reset();
    ForgetStoredContent(kDigest, {});
    std::error_code ignored;
    if (!FRoot.empty()) fs::remove_all(FRoot, ignored);
  }

  fs::path UsersFile() const { return FHome / kBrowseUsersFile; }

  // With tls, an HTTPS port beside the plain one, whose certificate Ca() signs.
  void Start(bool page, bool legacy, bool plainHttp = true, std::chrono::seconds lifetime = std::chrono::hours(8),
             bool tls = false) {
    if (FServer) FServer->Stop();
    FLogin = std::make_shared<TBrowseLogin>(TBrowseLoginOptions{.PageLogin = page,
                                                                .LegacyLogin = legacy,
                                                                .PlainHttpLogin = plainHttp,
                                                                .UsersFile = UsersFile(),
                                                                .SessionLifetime = lifetime,
                                                                .Clock = [this] {
                                                                  HoldIfAsked();
                                                                  return FClockBase +
                                                                         std::chrono::seconds(FClockAhead.load());
                                                                }});
    THttpServerOptions options;
    options.Login = FLogin;
    options.ThumbnailThreads = FThumbnailThreads;
    if (tls) {
      const fs::path dir = FRoot / "tls";
      fs::create_directories(dir);
      testing::MakeAuthority(dir, "ca");
      testing::MakeCertificate(dir, "ca", "server", true);
      options.TlsPort = 0;
      options.TlsFiles = {dir / "server.pem", dir / "server.key", {}};
    }
    FServer = std::make_unique<THttpServer>(options);
    FServer->Start(0);
    FPort = FServer->Port();
    FTlsPort = tls ? FServer->TlsPort() : 0;
  }

  void Advance(std::chrono::seconds by) { FClockAhead += by.count(); }

  // While Hold() is in force, the first thread to read the login's clock waits in it
  // until Release(). Returns once a thread waits.
  void Hold() {
    std::unique_lock lock(FHoldLock);
    FHold = true;
    FHeld = false;
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(FHoldLock);
    return FHoldChange.wait_for(lock, std::chrono::seconds(60), [&] { return FHeld; });
  }
  void Release() {
    std::unique_lock lock(FHoldLock);
    FHold = false;
    FHoldChange.notify_all();
  }
  void HoldIfAsked() {
    std::unique_lock lock(FHoldLock);
    if (!FHold || FHeld) return;
    FHeld = true;
    FHoldChange.notify_all();
    FHoldChange.wait_for(lock, std::chrono::seconds(60), [&] { return !FHold; });
  }
  fs::path Ca() const { return FRoot / "tls" / "ca.pem"; }

  // GET /login, then the form posted back as a browser would, with its cookie and token.
  TReply FormLogin(const std::string& user, const std::string& password, const std::string& next = {},
                   bool tls = false) {
    const std::uint16_t port = tls ? FTlsPort : FPort;
    const fs::path ca = tls ? Ca() : fs::path();
    const TLoginForm form = FormOf(Send(port, http::verb::get, "/login", {}, {}, ca));
    return Send(port, http::verb::post, "/login", {{"Cookie", form.Cookie}}, FormBody(user, password, next, form.Token),
                ca);
  }

  // The page's logout form, sent with the session and the token a login gave.
  TReply Logout(const TReply& login, bool tls = false) {
    return Send(tls ? FTlsPort : FPort, http::verb::post, "/logout", {CookieOf(login)},
                "token=" + FormEscape(CookieValueOf(SetCookie(login, "picserver_csrf"))), tls ? Ca() : fs::path());
  }

  fs::path FRoot, FHome;
  std::shared_ptr<TDBPool> FPool;
  std::shared_ptr<TBrowseLogin> FLogin;
  std::unique_ptr<THttpServer> FServer;
  std::unique_ptr<TAuditFileReader> FAudit;
  std::uint16_t FPort = 0, FTlsPort = 0;
  // The login's clock moves only when a test says so: an Argon2 check on a loaded machine
  // can take seconds, which would otherwise count against a session's lifetime.
  const std::chrono::steady_clock::time_point FClockBase = std::chrono::steady_clock::now();
  std::atomic<long long> FClockAhead{0};
  int FThumbnailThreads = 0;
  std::mutex FHoldLock;
  std::condition_variable FHoldChange;
  bool FHold = false, FHeld = false;
};

struct TRouteCase {
  bool Page, Legacy;
  const char* Target;
  unsigned Status;
};

TEST_F(BrowseLogin, EachSettingClosesItsRoutesAndNoOthers) {
  const std::string picture = std::string("/GetImage/hash/") + kDigest;
  const TRouteCase cases[] = {
      {true, false, "/", 303},
      {true, false, "/ui/app.js", 401},
      {true, false, "/api/bills", 401},
      {true, false, "/api/bill?key=K1", 401},
      {true, false, picture.c_str(), 200},
      {true, false, "/GetImage/key/K1/A", 200},
      {true, false, "/login", 200},
      {true, false, "/nothing/here", 404},
      {false, true, "/", 200},
      {false, true, "/api/bills", 200},
      {false, true, picture.c_str(), 401},
      {false, true, "/GetImage/all", 401},
      // The router takes the name in any case and escaped: so does the login.
      {false, true, "/getimage/HASH/0123456789ABCDEF0123456789ABCDEF01234567", 401},
      {false, true, "/%47etImage/hash/0123456789ABCDEF0123456789ABCDEF01234567", 401},
      {false, true, "/login", 200},
      {true, true, "/", 303},
      {true, true, "/api/bills", 401},
      {true, true, picture.c_str(), 401},
  };
  for (const auto& c : cases) {
    Start(c.Page, c.Legacy);
    const TReply reply = Get(FPort, c.Target);
    EXPECT_EQ(reply.Status, c.Status) << "page " << c.Page << " legacy " << c.Legacy << " " << c.Target << ": "
                                      << reply.Body.substr(0, 200);
    if (reply.Status == 303) {
      EXPECT_EQ(reply.Field("location"), "/login");
    }
    if (reply.Status == 401) {
      EXPECT_EQ(json::parse(reply.Body)["error"], "login required") << c.Target;
    }
  }
}

TEST_F(BrowseLogin, BasicLetsToolsInAndOnlyToolsAreChallenged) {
  Start(true, true);
  const std::string picture = std::string("/GetImage/hash/") + kDigest;
  const TReply good = Get(FPort, picture, {Basic("alice", kAlicePassword)});
  EXPECT_EQ(good.Status, 200u);
  EXPECT_EQ(good.Body, kPictureBytes);
  // A user's name is taken in any letter case; a password exactly.
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("ALICE", kAlicePassword)}).Status, 200u);
  const std::string challenge = "Basic realm=\"picserver\", charset=\"UTF-8\"";
  struct TCase {
    Fields Sent;
    bool Challenged;
  } cases[] = {
      {{Basic("alice", "correct horse battery!")}, true},
      {{Basic("carol", kAlicePassword)}, true},
      {{Basic("alice", kBobPassword)}, true},
      {{{"Authorization", "Basic !!not base64!!"}}, true},
      {{{"Authorization", "Basic YWxpY2U="}}, true},  // "alice", no colon
      {{{"Authorization", "Bearer abc"}}, true},
      {{}, true},
      {{{"Sec-Fetch-Mode", "navigate"}}, true},
      // The page's own requests: a challenge would have the browser ask in its dialog.
      {{{"X-Requested-With", "fetch"}}, false},
      {{{"Sec-Fetch-Mode", "cors"}}, false},
      {{{"Sec-Fetch-Mode", "no-cors"}, Basic("alice", "wrong password")}, false},
  };
  for (const auto& c : cases) {
    const TReply reply = Get(FPort, picture, c.Sent);
    const std::string sent = c.Sent.empty() ? "nothing" : c.Sent.back().first + ": " + c.Sent.back().second;
    EXPECT_EQ(reply.Status, 401u) << sent;
    EXPECT_EQ(reply.Field("www-authenticate"), c.Challenged ? challenge : "") << sent;
    EXPECT_EQ(reply.Body.find(kPictureBytes), std::string::npos) << sent;
  }
}

TEST_F(BrowseLogin, PasswordsOverPlainHttpAreRefusedUnlessAllowed) {
  Start(true, true, false);
  const TReply basic = Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)});
  EXPECT_EQ(basic.Status, 403u);
  EXPECT_NE(basic.Body.find("HTTPS"), std::string::npos) << basic.Body;
  const TReply form = FormLogin("alice", kAlicePassword);
  EXPECT_EQ(form.Status, 403u);
  EXPECT_TRUE(form.Cookies.empty());
  EXPECT_NE(form.Body.find("HTTPS"), std::string::npos);
  // Nothing was verified, so nothing is a failure; both count as refused unverified.
  const TBrowseLoginCounters counters = FLogin->Counters();
  EXPECT_EQ(counters.Logins, 0u);
  EXPECT_EQ(counters.Failures, 0u);
  EXPECT_EQ(counters.Throttled, 2u);
  // The form itself still answers, saying where to log in.
  EXPECT_EQ(Get(FPort, "/login").Status, 200u);
}

TEST_F(BrowseLogin, OverHttpsPasswordsAreTakenAndTheSessionStaysThere) {
  Start(true, true, false, std::chrono::hours(8), true);
  ASSERT_NE(FTlsPort, 0);
  const auto get = [&](const std::string& target, const Fields& fields) {
    return Send(FTlsPort, http::verb::get, target, fields, {}, Ca());
  };
  EXPECT_EQ(get("/api/bills", {Basic("alice", kAlicePassword)}).Status, 200u);
  EXPECT_EQ(get("/api/bills", {Basic("alice", "not the password")}).Status, 401u);
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 403u) << "the same, in the clear";
  const TReply login = FormLogin("bob", kBobPassword, {}, true);
  ASSERT_EQ(login.Status, 303u) << login.Body;
  ASSERT_EQ(login.Cookies.size(), 3u);
  for (const auto& cookie : login.Cookies) EXPECT_TRUE(cookie.ends_with("; Secure")) << cookie;
  const auto session = CookieOf(login);
  EXPECT_EQ(get("/api/bills", {session}).Status, 200u);
  EXPECT_EQ(json::parse(get("/api/session", {session}).Body)["user"], "bob");
  // A browser keeps a Secure cookie off plain HTTP; a client that sends it anyway is not
  // let in with it.
  EXPECT_EQ(Get(FPort, "/api/bills", {session}).Status, 401u);
  EXPECT_EQ(Get(FPort, "/", {session}).Status, 303u);
  EXPECT_EQ(get("/api/bills", {session}).Status, 200u) << "and the session goes on over HTTPS";
  const TReply logout = Logout(login, true);
  EXPECT_EQ(logout.Status, 303u);
  for (const auto& cookie : logout.Cookies) EXPECT_TRUE(cookie.ends_with("; Secure")) << cookie;
  EXPECT_EQ(get("/api/bills", {session}).Status, 401u);
}

TEST_F(BrowseLogin, TheFormSetsASessionCookieThatLogoutEnds) {
  Start(true, true);
  EXPECT_EQ(FormLogin("alice", "not her password").Status, 403u);
  const TReply login = FormLogin("alice", kAlicePassword, "#bill/K1/A");
  ASSERT_EQ(login.Status, 303u) << login.Body;
  EXPECT_EQ(login.Field("location"), "/#bill/K1/A");
  ASSERT_EQ(login.Cookies.size(), 3u);
  const std::string cookie = SetCookie(login, "picserver_session");
  ASSERT_TRUE(cookie.starts_with("picserver_session=")) << cookie;
  const std::string token = cookie.substr(18, cookie.find(';') - 18);
  EXPECT_EQ(token.size(), 43u) << "256 bits in URL-safe Base64";
  for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Lax", "; Max-Age=28800"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  // Over plain HTTP the browser would never send a Secure cookie back.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
  EXPECT_NE(SetCookie(FormLogin("alice", kAlicePassword), "picserver_session"), cookie)
      << "each login has a token of its own";
  // The name, for the page to show, and the logout form's token are the cookies a script
  // may read.
  EXPECT_EQ(SetCookie(login, "picserver_user"), "picserver_user=alice; Path=/; Max-Age=28800; SameSite=Lax");
  const std::string formToken = SetCookie(login, "picserver_csrf");
  EXPECT_TRUE(formToken.ends_with("; Path=/; Max-Age=28800; SameSite=Strict")) << formToken;
  EXPECT_EQ(CookieValueOf(formToken).size(), 43u) << formToken;

  const auto session = CookieOf(login);
  const std::string picture = std::string("/GetImage/hash/") + kDigest;
  for (const char* target : {"/", "/ui/app.js", "/api/bills"}) EXPECT_EQ(Get(FPort, target, {session}).Status, 200u);
  EXPECT_EQ(Get(FPort, picture, {session}).Body, kPictureBytes);
  const TReply who = Get(FPort, "/api/session", {session});
  EXPECT_EQ(who.Status, 200u);
  EXPECT_EQ(json::parse(who.Body)["user"], "alice");
  EXPECT_EQ(Get(FPort, "/", {{"Cookie", "picserver_session=" + std::string(43, 'A')}}).Status, 303u);

  // Only a view of the page is a place to go back to.
  for (const char* elsewhere : {"https://elsewhere.example/", "//elsewhere.example", "/api/bills", "#a\r\nX: y"})
    EXPECT_EQ(FormLogin("bob", kBobPassword, elsewhere).Field("location"), "/") << elsewhere;

  EXPECT_EQ(Get(FPort, "/logout", {session}).Status, 405u);
  const TReply logout = Logout(login);
  EXPECT_EQ(logout.Status, 303u);
  EXPECT_EQ(logout.Field("location"), "/login");
  for (const char* name : {"picserver_session", "picserver_user", "picserver_csrf"})
    EXPECT_TRUE(SetCookie(logout, name).starts_with(std::string(name) + "=; Path=/; Max-Age=0;")) << name;
  EXPECT_EQ(Get(FPort, "/", {session}).Status, 303u);
  EXPECT_EQ(Get(FPort, "/api/session", {session}).Status, 401u);
  auto audit = FAudit->Next();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back()["command"], "logout");
  EXPECT_EQ(audit.back()["identity"], "alice");
}

// Another site cannot log a visitor into its own account (nor out of the visitor's):
// each form carries a token bound to a cookie that only this server's pages hold, and a
// browser's post from another site is refused by its Sec-Fetch-Site alone.
TEST_F(BrowseLogin, FormsPostedFromAnotherSiteAreRefused) {
  Start(true, true);
  const TReply page = Get(FPort, "/login");
  const TLoginForm form = FormOf(page);
  const std::string set = SetCookie(page, "picserver_login");
  ASSERT_FALSE(form.Token.empty()) << page.Body;
  for (const char* attribute : {"; Path=/login", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_NE(set.find(attribute), std::string::npos) << set;
  EXPECT_EQ(CookieValueOf(set).size(), 43u) << set;
  // A second form (another tab) keeps the cookie the browser holds, so both stay good.
  const TReply again = Get(FPort, "/login", {{"Cookie", form.Cookie}});
  EXPECT_TRUE(again.Cookies.empty());
  EXPECT_EQ(FormOf(again, form.Cookie).Token, form.Token);
  // The attacker's own form and cookie, fetched from this server: no good with another's cookie.
  const TLoginForm theirs = FormOf(Get(FPort, "/login"));
  ASSERT_NE(theirs.Token, form.Token);
  FAudit->Next();

  struct TCase {
    const char* What;
    Fields Sent;
    std::string Token;
  } refused[] = {
      {"a plain form from another site", {}, {}},
      {"the cookie without the token", {{"Cookie", form.Cookie}}, {}},
      {"the token without its cookie", {}, form.Token},
      {"another form's token", {{"Cookie", form.Cookie}}, theirs.Token},
      {"a token cut short", {{"Cookie", form.Cookie}}, form.Token.substr(0, 20)},
      {"a cookie of no form", {{"Cookie", "picserver_login=" + std::string(43, 'A')}}, form.Token},
      {"a cross-site post", {{"Cookie", form.Cookie}, {"Sec-Fetch-Site", "cross-site"}}, form.Token},
      {"a post from a sibling host", {{"Cookie", form.Cookie}, {"Sec-Fetch-Site", "same-site"}}, form.Token},
  };
  for (const auto& c : refused) {
    const TReply reply = Send(FPort, http::verb::post, "/login", c.Sent, FormBody("bob", kBobPassword, {}, c.Token));
    EXPECT_EQ(reply.Status, 403u) << c.What;
    EXPECT_TRUE(SetCookie(reply, "picserver_session").empty()) << c.What;
    EXPECT_NE(reply.Body.find("did not come from this server"), std::string::npos) << c.What << ": " << reply.Body;
    // The form answered, in the browser that holds its cookie, is good for the next try.
    std::string held;
    for (const auto& [name, value] : c.Sent)
      if (name == "Cookie") held = value;
    const TLoginForm retry = FormOf(reply, held);
    EXPECT_EQ(Send(FPort, http::verb::post, "/login", {{"Cookie", retry.Cookie}},
                   FormBody("bob", kBobPassword, {}, retry.Token))
                  .Status,
              303u)
        << c.What;
  }
  const TBrowseLoginCounters counters = FLogin->Counters();
  EXPECT_EQ(counters.Failures, 0u);
  EXPECT_EQ(counters.Logins, std::size(refused)) << "only the retries were verified";
  EXPECT_EQ(counters.Throttled, std::size(refused));
  const auto lines = FAudit->Next();
  ASSERT_EQ(lines.size(), 2 * std::size(refused));
  EXPECT_EQ(lines[0]["identity"], "bob");
  EXPECT_EQ(lines[0]["result"], "refused");
  EXPECT_EQ(lines[0]["reason"], "a form not from this server");
  EXPECT_EQ(lines[1]["result"], "ok");

  const Fields sameOrigin = {{"Cookie", form.Cookie}, {"Sec-Fetch-Site", "same-origin"}};
  const TReply login =
      Send(FPort, http::verb::post, "/login", sameOrigin, FormBody("bob", kBobPassword, {}, form.Token));
  ASSERT_EQ(login.Status, 303u) << login.Body;
  const auto session = CookieOf(login);
  const std::string logoutToken = CookieValueOf(SetCookie(login, "picserver_csrf"));
  const TReply other = FormLogin("alice", kAlicePassword);
  const std::string otherToken = CookieValueOf(SetCookie(other, "picserver_csrf"));
  ASSERT_NE(logoutToken, otherToken);
  struct TLogoutCase {
    const char* What;
    Fields Sent;
    std::string Token;
  } kept[] = {
      {"a logout without the token", {session}, {}},
      {"another session's token", {session}, otherToken},
      {"a cross-site logout", {session, {"Sec-Fetch-Site", "cross-site"}}, logoutToken},
  };
  for (const auto& c : kept) {
    const TReply reply = Send(FPort, http::verb::post, "/logout", c.Sent, "token=" + FormEscape(c.Token));
    EXPECT_EQ(reply.Status, 403u) << c.What;
    EXPECT_TRUE(reply.Cookies.empty()) << c.What;
    EXPECT_EQ(Get(FPort, "/api/session", {session}).Status, 200u) << c.What << ": the session goes on";
  }
  EXPECT_EQ(Send(FPort, http::verb::post, "/logout", {session}, "token=" + FormEscape(logoutToken)).Status, 303u);
  EXPECT_EQ(Get(FPort, "/api/session", {session}).Status, 401u);
  EXPECT_EQ(Get(FPort, "/api/session", {CookieOf(other)}).Status, 200u);
}

// Passwords are checked on the threads that make thumbnails, whose queue is bounded:
// beyond it a login is told so in words of its own, the form as its page, and the
// logins waiting go on.
TEST_F(BrowseLogin, ALoginBeyondTheSlowWorkQueueIsToldSoInItsOwnWords) {
  // Hashes that are quick to check: the queue is held here by the clock, not by Argon2.
  for (const auto& [user, password] : {std::pair{"alice", kAlicePassword}, {"bob", kBobPassword}}) {
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(hash, password, std::strlen(password), crypto_pwhash_OPSLIMIT_MIN,
                                crypto_pwhash_MEMLIMIT_MIN),
              0);
    SetUserHash(UsersFile(), user, hash);
  }
  FThumbnailThreads = 1;
  Start(true, false);
  const TLoginForm form = FormOf(Get(FPort, "/login"));
  // The first login, once checked, reads the clock to be remembered: on the one thread,
  // which it then holds. No other request reads the clock before any login is known.
  Hold();
  std::thread first([&] { EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 200u); });
  ASSERT_TRUE(WaitUntilHeld());

  // 63 more fill the queue (64 with the one held); those beyond it are answered at once.
  constexpr int kQueued = 63, kBeyond = 2;
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<TReply> replies;
  std::vector<std::thread> clients;
  for (int i = 0; i < kQueued + kBeyond; ++i)
    clients.emplace_back([&] {
      TReply reply = Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)});
      std::lock_guard guard(lock);
      replies.push_back(std::move(reply));
      arrived.notify_all();
    });
  {
    std::unique_lock wait(lock);
    ASSERT_TRUE(arrived.wait_for(wait, std::chrono::seconds(60), [&] { return replies.size() >= kBeyond; }));
    for (const TReply& busy : replies) {
      EXPECT_EQ(busy.Status, 503u);
      EXPECT_EQ(busy.Body, R"({"error":"too many logins are being checked; try again shortly"})");
      EXPECT_EQ(busy.Field("retry-after"), "2");
    }
  }
  // The queue stays full while the thread is held: a form's login is told so too.
  const TReply page =
      Send(FPort, http::verb::post, "/login", {{"Cookie", form.Cookie}}, FormBody("bob", kBobPassword, {}, form.Token));
  EXPECT_EQ(page.Status, 503u);
  EXPECT_NE(page.Body.find("Too many logins are being checked: try again in a moment."), std::string::npos)
      << page.Body;
  EXPECT_EQ(page.Field("retry-after"), "2");
  EXPECT_EQ(FormOf(page, form.Cookie).Token, form.Token) << "the form answered is good for the next try";
  // A thumbnail, made on the same threads, is refused in its own words.
  const TReply thumbnail = Get(FPort, std::string("/GetImage/hash/") + kDigest + "?w=160");
  EXPECT_EQ(thumbnail.Status, 503u);
  EXPECT_EQ(thumbnail.Body, R"({"error":"too many thumbnails are being made; try again shortly"})");
  EXPECT_EQ(thumbnail.Field("retry-after"), "2");

  Release();
  first.join();
  for (auto& client : clients) client.join();
  ASSERT_EQ(replies.size(), std::size_t{kQueued + kBeyond});
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [](const TReply& r) { return r.Status == 200; }), kQueued);
  EXPECT_EQ(FLogin->Counters().Logins, 1u + kQueued);
  EXPECT_EQ(
      Send(FPort, http::verb::post, "/login", {{"Cookie", form.Cookie}}, FormBody("bob", kBobPassword, {}, form.Token))
          .Status,
      303u);
}

TEST_F(BrowseLogin, ASessionEndsAtItsLifetime) {
  Start(true, false, true, std::chrono::seconds(60));
  const auto session = CookieOf(FormLogin("alice", kAlicePassword));
  EXPECT_NE(SetCookie(FormLogin("alice", kAlicePassword), "picserver_session").find("Max-Age=60"), std::string::npos);
  EXPECT_EQ(Get(FPort, "/api/bills", {session}).Status, 200u);
  Advance(std::chrono::seconds(59));
  EXPECT_EQ(Get(FPort, "/api/bills", {session}).Status, 200u);
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(Get(FPort, "/api/bills", {session}).Status, 401u);
  EXPECT_EQ(Get(FPort, "/", {session}).Status, 303u);
  EXPECT_EQ(FLogin->Counters().Sessions, 0u);
}

TEST_F(BrowseLogin, FailedLoginsAreCountedAuditedAndLockTheAddress) {
  Start(true, false);
  FAudit->Next();
  for (int i = 0; i < kFailuresBeforeLock; ++i)
    EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", "guess number " + std::to_string(i))}).Status,
              i + 1 < kFailuresBeforeLock ? 401u : 429u)
        << i;
  // Locked: even the right password is not tried.
  TReply locked = Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)});
  EXPECT_EQ(locked.Status, 429u);
  EXPECT_EQ(locked.Field("retry-after"), "30");
  EXPECT_EQ(FormLogin("bob", kBobPassword).Status, 429u) << "the lock is the address's, whatever the name";
  Advance(std::chrono::seconds(29));
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 429u);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 200u);
  // A good login starts the count again; past the lock, each failure doubles it.
  for (int i = 0; i < kFailuresBeforeLock; ++i) Get(FPort, "/api/bills", {Basic("nobody", "guess")});
  Advance(kFirstLock);
  EXPECT_EQ(FormLogin("alice", "one more guess").Status, 429u);
  EXPECT_EQ(FormLogin("alice", kAlicePassword).Field("retry-after"), "60");
  // A credential verified before the guessing began is no guess: a tool that holds one
  // goes on working from behind the same address.
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 200u);

  const TBrowseLoginCounters counters = FLogin->Counters();
  EXPECT_EQ(counters.Failures, 2u * kFailuresBeforeLock + 1);
  EXPECT_EQ(counters.Logins, 1u);
  EXPECT_EQ(counters.Throttled, 4u);
  const auto lines = FAudit->Next();
  ASSERT_EQ(lines.size(), 2u * kFailuresBeforeLock + 2) << "each verified attempt, never a locked one";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const std::string text = line.dump();
    EXPECT_EQ(line["command"], "login") << text;
    EXPECT_EQ(line["address"], "127.0.0.1") << text;
    EXPECT_EQ(text.find("guess"), std::string::npos) << "a password in the audit log: " << text;
    EXPECT_EQ(text.find(kAlicePassword), std::string::npos) << "a password in the audit log: " << text;
  }
  EXPECT_EQ(lines[0]["result"], "refused");
  EXPECT_EQ(lines[0]["identity"], "alice");
  EXPECT_EQ(lines[0]["reason"], "wrong password");
  EXPECT_EQ(lines[kFailuresBeforeLock - 1]["reason"], "wrong password; the address is refused for 30 s");
  EXPECT_EQ(lines[kFailuresBeforeLock]["result"], "ok");
  EXPECT_EQ(lines[kFailuresBeforeLock + 1]["identity"], "nobody");
  EXPECT_EQ(lines[kFailuresBeforeLock + 1]["reason"], "unknown user");
  EXPECT_EQ(lines.back()["reason"], "wrong password; the address is refused for 60 s");
}

TEST_F(BrowseLogin, AReloadEndsTheLoginsOfChangedAndRemovedUsers) {
  Start(true, false);
  const auto alice = CookieOf(FormLogin("alice", kAlicePassword));
  const auto bob = CookieOf(FormLogin("bob", kBobPassword));
  ASSERT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 200u);
  EXPECT_EQ(FLogin->Counters().Sessions, 2u);

  SetUserHash(UsersFile(), "alice", HashPassword("a new password"));
  FLogin->Reload();
  EXPECT_EQ(Get(FPort, "/api/bills", {alice}).Status, 401u);
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", kAlicePassword)}).Status, 401u) << "no longer taken from memory";
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("alice", "a new password")}).Status, 200u);
  EXPECT_EQ(Get(FPort, "/api/bills", {bob}).Status, 200u);

  // A file that cannot be used leaves the users in force.
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  testing::SetFileAccess(UsersFile(), own | fs::perms::group_read);
  EXPECT_THROW(FLogin->Reload(), std::runtime_error);
  EXPECT_EQ(Get(FPort, "/api/bills", {bob}).Status, 200u);
  testing::SetFileAccess(UsersFile(), own);

  ASSERT_TRUE(RemoveUser(UsersFile(), "BOB"));
  FLogin->Reload();
  EXPECT_EQ(FLogin->UserCount(), 1u);
  EXPECT_EQ(Get(FPort, "/api/bills", {bob}).Status, 401u);
  EXPECT_EQ(Get(FPort, "/api/bills", {Basic("bob", kBobPassword)}).Status, 401u);
}

TEST_F(BrowseLogin, APictureAnsweredAtOnceIsNotServedPastTheLogin) {
  Start(false, true);
  const std::string picture = std::string("/GetImage/hash/") + kDigest;
  // The first answer makes the picture's place known; the next ones are answered on the
  // I/O thread, without the catalogue: they too ask for the login.
  ASSERT_EQ(Get(FPort, picture, {Basic("alice", kAlicePassword)}).Body, kPictureBytes);
  ASSERT_EQ(Get(FPort, picture, {Basic("alice", kAlicePassword)}).Body, kPictureBytes);
  EXPECT_EQ(Get(FPort, picture).Status, 401u);
  EXPECT_EQ(Get(FPort, picture, {Basic("alice", "not the password")}).Status, 401u);
  EXPECT_EQ(Get(FPort, picture + "?w=160").Status, 401u);
  const auto session = CookieOf(FormLogin("bob", kBobPassword));
  EXPECT_EQ(Get(FPort, picture, {session}).Body, kPictureBytes);
}

}  // namespace
}  // namespace picserver
