#include "browse/browse_login.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "browse/browse_users.h"
#include "browse/web_page.h"
#include "common/audit.h"
#include "common/text.h"
#include "common/thread_annotations.h"

namespace picserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCookieName = "picserver_session";
constexpr std::string_view kUserCookieName = "picserver_user";
// The login form's own cookie, held by the browser before any session: its form token
// is bound to it. The logout form's token, bound to the session, is in kFormTokenCookieName
// for the page's script to copy into the form.
constexpr std::string_view kLoginCookieName = "picserver_login";
constexpr std::string_view kFormTokenCookieName = "picserver_csrf";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kKeyBytes = 32;
// Bounds on what outsiders can make the server keep.
constexpr std::size_t kMostSessions = 10'000;
constexpr std::size_t kMostCachedCredentials = 4'096;
constexpr std::size_t kMostTrackedAddresses = 10'000;

// The error reply of every route, kept out of caches: what it says depends on who asks.
TWebResponse Refusal(int status, std::string_view message) {
  TWebResponse response = ErrorReply(status, message);
  response.Headers.emplace_back("Cache-Control", "no-store");
  return response;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The form. Its one script copies the page's view (#bill/...) into the form, so that a
// shared link opens where it pointed once the user has logged in; a form answered again
// keeps the view it was sent with.
TWebResponse LoginPage(int status, std::string_view message, std::string_view token, std::string_view next = {}) {
  TWebResponse response;
  response.Status = status;
  response.ContentType = "text/html; charset=utf-8";
  response.Body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Log in - Picture server</title>\n<style>\n"
      "body{font:15px/1.4 system-ui,sans-serif;background:#f4f5f7;color:#222;margin:0}\n"
      "form{max-width:20em;margin:12vh auto;background:#fff;padding:1.5em 1.75em;border-radius:8px;"
      "box-shadow:0 1px 4px rgba(0,0,0,.15)}\n"
      "h1{font-size:1.3em;margin:0 0 1em}label{display:block;margin:.75em 0}\n"
      "input{display:block;width:100%;box-sizing:border-box;padding:.45em;margin-top:.25em;font:inherit}\n"
      "button{margin-top:1em;padding:.5em 1.2em;font:inherit}\n"
      ".message{color:#a00;margin:0 0 .5em}\n</style>\n</head>\n<body>\n"
      "<form id=\"login-form\" method=\"post\" action=\"/login\">\n<h1>Picture server</h1>\n";
  if (!message.empty())
    response.Body += "<p id=\"login-message\" class=\"message\" role=\"alert\">" + HtmlEscape(message) + "</p>\n";
  response.Body +=
      "<label>User name <input id=\"login-user\" name=\"user\" autocomplete=\"username\" required "
      "autofocus></label>\n"
      "<label>Password <input id=\"login-password\" name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required></label>\n"
      "<input id=\"login-next\" name=\"next\" type=\"hidden\" value=\"" +
      HtmlEscape(next) +
      "\">\n"
      "<input id=\"login-token\" name=\"token\" type=\"hidden\" value=\"" +
      HtmlEscape(token) +
      "\">\n"
      "<button type=\"submit\">Log in</button>\n</form>\n"
      "<script>if (location.hash) document.getElementById(\"login-next\").value = location.hash;</script>\n"
      "</body>\n</html>\n";
  response.Headers.emplace_back("Cache-Control", "no-store");
  response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.Headers.emplace_back("X-Frame-Options", "DENY");
  response.Headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  return response;
}

TWebResponse SeeOther(std::string location) {
  TWebResponse response;
  response.Status = 303;
  response.Headers.emplace_back("Location", std::move(location));
  response.Headers.emplace_back("Cache-Control", "no-store");
  return response;
}

TWebResponse MethodNotAllowed(std::string_view allow) {
  TWebResponse response = MethodNotAllowedReply(allow);
  response.Headers.emplace_back("Cache-Control", "no-store");
  return response;
}

std::string SessionCookie(const std::string& token, std::chrono::seconds lifetime, bool secure) {
  return std::string(kCookieName) + "=" + token + "; Path=/; Max-Age=" + std::to_string(lifetime.count()) +
         "; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

std::string ClearedCookie(bool secure) {
  return std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

// Beside the session, for the page's script to name the user: not a secret, and nothing
// the server reads. A user name needs no escape in a cookie.
std::string UserCookie(const std::string& user, std::chrono::seconds lifetime, bool secure) {
  return std::string(kUserCookieName) + "=" + (lifetime.count() > 0 ? user : std::string()) +
         "; Path=/; Max-Age=" + std::to_string(lifetime.count()) + "; SameSite=Lax" + (secure ? "; Secure" : "");
}

// Readable by the page's script, which is the point: a page of another site can read no
// cookie of this one, so it cannot send the token back.
std::string FormTokenCookie(const std::string& token, std::chrono::seconds lifetime, bool secure) {
  return std::string(kFormTokenCookieName) + "=" + token + "; Path=/; Max-Age=" + std::to_string(lifetime.count()) +
         "; SameSite=Strict" + (secure ? "; Secure" : "");
}

// Without Max-Age: it ends with the browser, and a form left open keeps working as long
// as this process runs.
std::string LoginCookie(const std::string& value, bool secure) {
  return std::string(kLoginCookieName) + "=" + value + "; Path=/login; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

// The value of the named cookie in a Cookie field; empty when it holds none.
std::string_view CookieValue(std::string_view field, std::string_view name = kCookieName) {
  while (!field.empty()) {
    const auto end = field.find(';');
    std::string_view pair = TrimView(field.substr(0, end));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && TrimView(pair.substr(0, equals)) == name)
      return TrimView(pair.substr(equals + 1));
    if (end == std::string_view::npos) break;
    field.remove_prefix(end + 1);
  }
  return {};
}

// A browser says where a post comes from; "none" is the user's own doing (a bookmark).
// A request without the field (a tool, an older browser) is left to the form's token.
bool FromAnotherSite(const TWebRequest& request) {
  return !request.FetchSite.empty() && request.FetchSite != "same-origin" && request.FetchSite != "none";
}

std::string Base64UrlOf(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, int variant, std::size_t most) {
  std::string out(most, '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(size);
  return out;
}

// Whether text has the shape of a token this server gives (kTokenBytes in URL-safe Base64).
bool IsToken(std::string_view text) {
  const auto decoded = DecodeBase64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, kTokenBytes);
  return decoded && decoded->size() == kTokenBytes;
}

// kTokenBytes of a keyed hash of two texts, a NUL between them so that no other pair
// whose first text holds no NUL (a user name, a purpose) gives the same bytes.
std::string KeyedPairHash(const unsigned char (&key)[kKeyBytes], std::string_view first, std::string_view second) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key, kKeyBytes, kTokenBytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(first.data()), first.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(second.data()), second.size());
  unsigned char out[kTokenBytes];
  crypto_generichash_final(&state, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

struct TBasic {
  std::string User, Password;
};

// The name and password of an "Authorization: Basic ..." field; nothing for another
// scheme or a malformed one.
std::optional<TBasic> ParseBasic(std::string_view field) {
  field = TrimView(field);
  if (field.size() < 6 || !SameTextAscii(field.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = DecodeBase64(TrimView(field.substr(6)), sodium_base64_VARIANT_ORIGINAL,
                              kMostUserNameBytes + kMostPasswordBytes + 1);
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return TBasic{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// A name from outside as the audit log names it: cut to a user name's length.
std::string TriedName(std::string_view name) { return std::string(name.substr(0, kMostUserNameBytes)); }

std::string Address(const TWebRequest& request) {
  return request.ClientAddress.empty() ? std::string("?") : request.ClientAddress;
}

// Whether a browser's script or a picture of the page asks, rather than a person or a
// tool: a Basic challenge would make the browser ask for a password in its own dialog.
bool AskedByPage(const TWebRequest& request) {
  return !request.RequestedWith.empty() || (!request.FetchMode.empty() && request.FetchMode != "navigate");
}

}  // namespace

struct TBrowseLogin::Impl {
  explicit Impl(TBrowseLoginOptions options) : Options(std::move(options)) {
    EnsureSodium();
    randombytes_buf(CredentialKey, sizeof CredentialKey);
    randombytes_buf(FormKey, sizeof FormKey);
    Users = TBrowseUsers::Load(Options.UsersFile);
  }

  const TBrowseLoginOptions Options;
  unsigned char CredentialKey[kKeyBytes];
  unsigned char FormKey[kKeyBytes];  // form tokens are keyed hashes of a cookie: nothing is kept per form
  std::atomic<std::uint64_t> Logins{0}, Failures{0}, Throttled{0};

  struct TSession {
    std::string User;
    std::string Hash;  // the user's hash when it began: a new password ends it
    Clock::time_point Expires;
    bool Secure = false;
  };
  struct TCredential {
    std::string User;
    Clock::time_point Expires;
  };
  struct TFailures {
    int Count = 0;
    Clock::time_point Last;
    Clock::time_point LockedUntil;
  };

  mutable TMutex Lock;
  std::shared_ptr<const TBrowseUsers> Users GUARDED_BY(Lock);
  std::unordered_map<std::string, TSession> Sessions GUARDED_BY(Lock);        // by the hash of the token
  std::unordered_map<std::string, TCredential> Credentials GUARDED_BY(Lock);  // by the keyed hash of name and password
  std::unordered_map<std::string, TFailures> FailuresByAddress GUARDED_BY(Lock);

  std::once_flag DecoyOnce;
  std::string Decoy;  // a hash of no one's password, for names without a user

  Clock::time_point Now() const { return Options.Clock ? Options.Clock() : Clock::now(); }

  bool Guards(const TWebRequest& request) const {
    if (Options.PageLogin && WebPageClaims(request.Target)) return true;
    return Options.LegacyLogin && MatchWebRoute(request.Target).Status == 200;
  }

  static std::string TokenKey(std::string_view token) {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }

  std::string CredentialKeyOf(const TBasic& basic) const {
    return KeyedPairHash(CredentialKey, basic.User, basic.Password);
  }

  // The token of a form of the purpose ("login", "logout"), bound to the cookie the
  // browser holds for it.
  std::string FormToken(std::string_view purpose, std::string_view cookie) const {
    const std::string hash = KeyedPairHash(FormKey, purpose, cookie);
    return Base64UrlOf(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
  }

  // Whether a state-changing post comes from this server's own form: not from another
  // site by the browser's word, and with the form's token for the cookie it names.
  bool FormIsOurs(const TWebRequest& request, std::string_view purpose, std::string_view cookie) const {
    if (FromAnotherSite(request) || !IsToken(cookie)) return false;
    const std::string sent = QueryValue("?" + request.Body, "token").value_or("");
    const std::string expected = FormToken(purpose, cookie);
    return sent.size() == expected.size() && sodium_memcmp(sent.data(), expected.data(), sent.size()) == 0;
  }

  struct TLoginForm {
    std::string Cookie;  // the value of kLoginCookieName
    bool Fresh = false;  // the browser held none: the reply sets it
    std::string Token;
  };

  TLoginForm LoginFormFor(const TWebRequest& request) const {
    TLoginForm form;
    form.Cookie = std::string(CookieValue(request.Cookie, kLoginCookieName));
    if (!IsToken(form.Cookie)) {
      unsigned char value[kTokenBytes];
      randombytes_buf(value, sizeof value);
      form.Cookie = Base64UrlOf(value, sizeof value);
      form.Fresh = true;
    }
    form.Token = FormToken("login", form.Cookie);
    return form;
  }

  static TWebResponse FormPage(const TLoginForm& form, bool secure, int status, std::string_view message,
                               std::string_view next = {}) {
    TWebResponse response = LoginPage(status, message, form.Token, next);
    if (form.Fresh) response.Headers.emplace_back("Set-Cookie", LoginCookie(form.Cookie, secure));
    return response;
  }

  // The user of the request's live session; empty when it has none.
  std::string SessionUser(const TWebRequest& request) const {
    const std::string_view token = CookieValue(request.Cookie);
    if (token.empty()) return {};
    const std::string key = TokenKey(token);
    TMutexLock lock(Lock);
    auto it = Sessions.find(key);
    if (it == Sessions.end() || it->second.Expires <= Now()) return {};
    // Taken over HTTPS, it is not to travel in the clear.
    if (it->second.Secure && !request.Tls) return {};
    return it->second.User;
  }

  // The verified user of a Basic credential seen a moment ago; empty otherwise.
  std::string CachedUser(const TBasic& basic) const {
    const std::string key = CredentialKeyOf(basic);
    TMutexLock lock(Lock);
    auto it = Credentials.find(key);
    if (it == Credentials.end() || it->second.Expires <= Now()) return {};
    return it->second.User;
  }

  // How long the address is still refused; zero when it is not.
  std::chrono::seconds LockedFor(const std::string& address) const {
    TMutexLock lock(Lock);
    auto it = FailuresByAddress.find(address);
    if (it == FailuresByAddress.end()) return {};
    const auto now = Now();
    if (it->second.LockedUntil <= now) return {};
    // Rounded up, so that a client that waits as told is let in.
    return std::chrono::ceil<std::chrono::seconds>(it->second.LockedUntil - now);
  }

  bool PasswordsRefused(const TWebRequest& request) const { return !request.Tls && !Options.PlainHttpLogin; }

  // Argon2 against the user's hash (a decoy for a name without one, so that a wrong name
  // takes as long as a wrong password); counts, audits and locks. The user's name as the
  // file writes it, or empty.
  std::string Verify(const TBasic& basic, const std::string& address) {
    std::shared_ptr<const TBrowseUsers> users;
    {
      TMutexLock lock(Lock);
      users = Users;
    }
    const std::string* hash = users->HashOf(basic.User);
    bool good = false;
    if (hash) {
      good = VerifyPassword(*hash, basic.Password);
    } else {
      std::call_once(DecoyOnce, [this] {
        unsigned char noOne[32];
        randombytes_buf(noOne, sizeof noOne);
        Decoy = HashPassword(std::string_view(reinterpret_cast<char*>(noOne), sizeof noOne));
      });
      VerifyPassword(Decoy, basic.Password);
    }
    if (good) {
      const std::string name = users->NameOf(basic.User);
      {
        TMutexLock lock(Lock);
        FailuresByAddress.erase(address);
      }
      Logins.fetch_add(1, std::memory_order_relaxed);
      Audit(TAuditEvent({name, address}, "login", {}));
      return name;
    }
    Failures.fetch_add(1, std::memory_order_relaxed);
    std::string reason = hash ? "wrong password" : "unknown user";
    if (const auto locked = RecordFailure(address); locked.count() > 0)
      reason += "; the address is refused for " + std::to_string(locked.count()) + " s";
    Audit(TAuditEvent({TriedName(basic.User), address}, "login", {}, {}, "refused", reason));
    return {};
  }

  // The lock this failure sets on the address; zero when it sets none. Those that write
  // read the clock (the creator's) before taking the lock.
  std::chrono::seconds RecordFailure(const std::string& address) {
    const auto now = Now();
    TMutexLock lock(Lock);
    if (FailuresByAddress.size() >= kMostTrackedAddresses)
      std::erase_if(FailuresByAddress, [&](const auto& entry) {
        return now - entry.second.Last > kFailureWindow && entry.second.LockedUntil <= now;
      });
    // Still full: a flood from many addresses, each of which the bound on verifications
    // already slows.
    if (FailuresByAddress.size() >= kMostTrackedAddresses) FailuresByAddress.clear();
    TFailures& failures = FailuresByAddress[address];
    if (failures.Count > 0 && now - failures.Last > kFailureWindow) failures.Count = 0;
    ++failures.Count;
    failures.Last = now;
    if (failures.Count < kFailuresBeforeLock) return {};
    const int doublings = std::min(failures.Count - kFailuresBeforeLock, 16);
    const auto locked = std::min<std::chrono::seconds>(kFirstLock * (1LL << doublings), kLongestLock);
    failures.LockedUntil = now + locked;
    return locked;
  }

  void RememberCredential(const TBasic& basic, const std::string& user) {
    const std::string key = CredentialKeyOf(basic);
    const auto now = Now();
    TMutexLock lock(Lock);
    if (Credentials.size() >= kMostCachedCredentials)
      std::erase_if(Credentials, [&](const auto& entry) { return entry.second.Expires <= now; });
    if (Credentials.size() >= kMostCachedCredentials) Credentials.clear();
    Credentials[key] = {user, now + kBasicCacheTime};
  }

  // A new session's token, as the cookie carries it.
  std::string BeginSession(const std::string& user, bool secure) {
    unsigned char token[kTokenBytes];
    randombytes_buf(token, sizeof token);
    const std::string text = Base64UrlOf(token, sizeof token);
    sodium_memzero(token, sizeof token);
    const auto now = Now();
    TMutexLock lock(Lock);
    if (Sessions.size() >= kMostSessions) {
      std::erase_if(Sessions, [&](const auto& entry) { return entry.second.Expires <= now; });
      if (Sessions.size() >= kMostSessions)
        Sessions.erase(std::min_element(Sessions.begin(), Sessions.end(), [](const auto& a, const auto& b) {
          return a.second.Expires < b.second.Expires;
        }));
    }
    const std::string* hash = Users->HashOf(user);
    Sessions[TokenKey(text)] = {user, hash ? *hash : std::string(), now + Options.SessionLifetime, secure};
    return text;
  }

  // The user whose session the request ended; empty when it had none.
  std::string EndSession(const TWebRequest& request) {
    const std::string_view token = CookieValue(request.Cookie);
    if (token.empty()) return {};
    TMutexLock lock(Lock);
    auto it = Sessions.find(TokenKey(token));
    if (it == Sessions.end()) return {};
    std::string user = it->second.User;
    Sessions.erase(it);
    return user;
  }

  TWebResponse LoginRequired(const TWebRequest& request) const {
    auto response = Refusal(401, "login required");
    if (!AskedByPage(request))
      response.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"picserver\", charset=\"UTF-8\"");
    return response;
  }

  TWebResponse PasswordsOverHttpsOnly() {
    Throttled.fetch_add(1, std::memory_order_relaxed);
    return Refusal(403, "passwords are taken over HTTPS only: use the server's HTTPS port");
  }

  // The form's page when form is given, else the JSON error.
  static TWebResponse Locked(std::chrono::seconds left, const TLoginForm* form, bool secure = false) {
    const std::string text =
        "Too many failed logins from this address: try again in " + std::to_string(left.count()) + " s.";
    auto response = form ? FormPage(*form, secure, 429, text) : Refusal(429, text);
    response.Headers.emplace_back("Retry-After", std::to_string(left.count()));
    return response;
  }

  TWebResponse FormLogin(const TWebRequest& request, const std::shared_ptr<Impl>& self) {
    const TLoginForm form = LoginFormFor(request);
    const bool secure = request.Tls;
    if (PasswordsRefused(request)) {
      Throttled.fetch_add(1, std::memory_order_relaxed);
      return FormPage(form, secure, 403,
                      "Passwords are taken over HTTPS only: open this page on the server's HTTPS port.");
    }
    const std::string address = Address(request);
    const std::string fields = "?" + request.Body;
    TBasic basic{QueryValue(fields, "user").value_or(""), QueryValue(fields, "password").value_or("")};
    // Another site's page could otherwise log its visitor into an account of its own
    // choosing, and watch what the visitor then looks up. Nothing is verified, nor
    // counted against the address: the visitor's address is not the attacker's.
    if (form.Fresh || !FormIsOurs(request, "login", form.Cookie)) {
      Throttled.fetch_add(1, std::memory_order_relaxed);
      Audit(TAuditEvent({TriedName(basic.User), address}, "login", {}, {}, "refused", "a form not from this server"));
      return FormPage(form, secure, 403, "This form did not come from this server, or it is too old: log in again.");
    }
    if (const auto left = LockedFor(address); left.count() > 0) {
      Throttled.fetch_add(1, std::memory_order_relaxed);
      return Locked(left, &form, secure);
    }
    if (basic.User.empty() || basic.Password.empty() || basic.User.size() > kMostUserNameBytes ||
        basic.Password.size() > kMostPasswordBytes)
      return FormPage(form, secure, 400, "Enter a user name and a password.");
    // Only a view of the page: a login never sends its user elsewhere.
    std::string next = QueryValue(fields, "next").value_or("");
    if (!next.starts_with("#") || next.size() > 2048 ||
        !std::all_of(next.begin(), next.end(), [](char c) { return c > ' ' && c < 0x7F; }))
      next.clear();
    TWebResponse later = FormPage(form, secure, 503, "Too many logins are being checked: try again in a moment.");
    later.Headers.emplace_back("Retry-After", "2");
    later.Deferred = [self, basic = std::move(basic), address, next = std::move(next), secure, form]() {
      const std::string user = self->Verify(basic, address);
      if (user.empty()) {
        if (const auto left = self->LockedFor(address); left.count() > 0) return self->Locked(left, &form, secure);
        return FormPage(form, secure, 403, "Wrong user name or password.", next);
      }
      auto response = SeeOther("/" + next);
      const auto lifetime = self->Options.SessionLifetime;
      const std::string session = self->BeginSession(user, secure);
      response.Headers.emplace_back("Set-Cookie", SessionCookie(session, lifetime, secure));
      response.Headers.emplace_back("Set-Cookie", UserCookie(user, lifetime, secure));
      response.Headers.emplace_back("Set-Cookie",
                                    FormTokenCookie(self->FormToken("logout", session), lifetime, secure));
      return response;
    };
    return later;
  }

  std::optional<TWebResponse> OwnRoute(std::string_view path, const TWebRequest& request,
                                       const std::shared_ptr<Impl>& self) {
    const bool get = request.Method == "GET" || request.Method == "HEAD";
    if (path == "/login") {
      if (request.Method == "POST") return FormLogin(request, self);
      if (!get) return MethodNotAllowed("GET, HEAD, POST");
      return FormPage(LoginFormFor(request), request.Tls, 200, {});
    }
    if (path == "/logout") {
      if (request.Method != "POST") return MethodNotAllowed("POST");
      const std::string_view session = CookieValue(request.Cookie);
      // No session: nothing to end, and no cookie to clear at another site's bidding.
      if (session.empty()) return SeeOther("/login");
      if (!FormIsOurs(request, "logout", session))
        return Refusal(403, "this logout did not come from this server's page: reload the page");
      const std::string user = EndSession(request);
      if (!user.empty()) Audit(TAuditEvent({user, Address(request)}, "logout", {}));
      auto response = SeeOther("/login");
      response.Headers.emplace_back("Set-Cookie", ClearedCookie(request.Tls));
      response.Headers.emplace_back("Set-Cookie", UserCookie({}, std::chrono::seconds(0), request.Tls));
      response.Headers.emplace_back("Set-Cookie", FormTokenCookie({}, std::chrono::seconds(0), request.Tls));
      return response;
    }
    if (path == "/api/session") {
      if (!get) return MethodNotAllowed("GET, HEAD");
      const std::string user = SessionUser(request);
      if (user.empty()) return Refusal(401, "not logged in");
      TWebResponse response = JsonReply(200, nlohmann::ordered_json{{"user", user}});
      response.Headers.emplace_back("Cache-Control", "no-store");
      return response;
    }
    return std::nullopt;
  }
};

TBrowseLogin::TBrowseLogin(TBrowseLoginOptions options) : FImpl(std::make_shared<Impl>(std::move(options))) {}
TBrowseLogin::~TBrowseLogin() = default;

const TBrowseLoginOptions& TBrowseLogin::Options() const { return FImpl->Options; }

void TBrowseLogin::Reload() {
  auto users = TBrowseUsers::Load(FImpl->Options.UsersFile);
  TMutexLock lock(FImpl->Lock);
  std::erase_if(FImpl->Sessions, [&](const auto& entry) {
    const std::string* hash = users->HashOf(entry.second.User);
    return !hash || *hash != entry.second.Hash;
  });
  FImpl->Credentials.clear();
  FImpl->Users = std::move(users);
}

std::size_t TBrowseLogin::UserCount() const {
  TMutexLock lock(FImpl->Lock);
  return FImpl->Users->Names().size();
}

std::optional<TWebResponse> TBrowseLogin::Gate(const TWebRequest& request, TProceed proceed) {
  Impl& d = *FImpl;
  const std::string_view path = PathOf(request.Target);
  if (auto own = d.OwnRoute(path, request, FImpl)) return own;
  if (!d.Guards(request)) return std::nullopt;
  if (!d.SessionUser(request).empty()) return std::nullopt;
  if (request.Authorization.empty()) {
    if (path == "/" && (request.Method == "GET" || request.Method == "HEAD")) return SeeOther("/login");
    return d.LoginRequired(request);
  }
  auto basic = ParseBasic(request.Authorization);
  if (!basic) return d.LoginRequired(request);
  if (d.PasswordsRefused(request)) return d.PasswordsOverHttpsOnly();
  if (!d.CachedUser(*basic).empty()) return std::nullopt;
  const std::string address = Address(request);
  if (const auto left = d.LockedFor(address); left.count() > 0) {
    d.Throttled.fetch_add(1, std::memory_order_relaxed);
    return Impl::Locked(left, nullptr);
  }
  if (basic->User.size() > kMostUserNameBytes || basic->Password.size() > kMostPasswordBytes)
    return d.LoginRequired(request);
  TWebResponse later = Refusal(503, "too many logins are being checked; try again shortly");
  later.Headers.emplace_back("Retry-After", "2");
  later.Deferred = [self = FImpl, basic = std::move(*basic), address, request, proceed = std::move(proceed)]() {
    const std::string user = self->Verify(basic, address);
    if (user.empty()) {
      if (const auto left = self->LockedFor(address); left.count() > 0) return self->Locked(left, nullptr);
      return self->LoginRequired(request);
    }
    self->RememberCredential(basic, user);
    // Already on a thread for slow work: a thumbnail to make is made here too.
    TWebResponse response = proceed(request);
    while (response.Deferred) {
      auto deferred = std::move(response.Deferred);
      response = deferred();
    }
    return response;
  };
  return later;
}

bool TBrowseLogin::AdmitsAtOnce(const TWebRequest& request) const {
  const Impl& d = *FImpl;
  if (!d.Guards(request)) return true;
  if (!d.SessionUser(request).empty()) return true;
  if (request.Authorization.empty() || d.PasswordsRefused(request)) return false;
  auto basic = ParseBasic(request.Authorization);
  return basic && !d.CachedUser(*basic).empty();
}

TBrowseLoginCounters TBrowseLogin::Counters() const {
  TBrowseLoginCounters counters;
  counters.Logins = FImpl->Logins.load(std::memory_order_relaxed);
  counters.Failures = FImpl->Failures.load(std::memory_order_relaxed);
  counters.Throttled = FImpl->Throttled.load(std::memory_order_relaxed);
  TMutexLock lock(FImpl->Lock);
  const auto now = FImpl->Now();
  counters.Sessions = static_cast<std::uint64_t>(std::count_if(
      FImpl->Sessions.begin(), FImpl->Sessions.end(), [&](const auto& entry) { return entry.second.Expires > now; }));
  return counters;
}

}  // namespace picserver
