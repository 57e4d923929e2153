#pragma once
// The browsing service's optional login. Users and their Argon2id hashes come from the
// users file (browse/browse_users.h). Two ways in:
//   - HTTP Basic on each request, for tools. A credential once verified is taken again
//     without Argon2 for kBasicCacheTime, found by a keyed hash of it (never kept in clear);
//   - a session, for the page: the form at /login sets the cookie picserver_session, a
//     random 256-bit token (HttpOnly, SameSite=Lax, Secure over HTTPS) that is good for
//     SessionLifetime; POST /logout ends it. Sessions live in memory: a restart ends them.
// Both forms carry a token, a keyed hash of a cookie that only this server's pages can
// have the browser send (picserver_login, set with the login form; the session for the
// logout, its token in picserver_csrf for the page's script), and a post that lacks it,
// or that a browser says comes from another site (Sec-Fetch-Site), is refused unverified
// (403): another site can log its visitor neither in, to an account of its choosing, nor
// out.
// Passwords, by Basic or by the form, are taken over HTTPS only unless PlainHttpLogin; a
// session begun over HTTPS is taken over HTTPS only.
// Guessing is slowed per client address: after kFailuresBeforeLock failed logins within
// kFailureWindow, the address is refused (429 with Retry-After, nothing verified) for
// kFirstLock, twice as long after each further failure, kLongestLock at most. Failures
// are counted and written to the audit log with the name tried, never the password.
// Argon2 runs in the reply's Deferred work (the server's thumbnail threads), never on an
// I/O thread or a lookup worker; when too much such work waits, a login is answered 503
// "too many logins are being checked" (the form: the form saying so), with Retry-After.
//
// Routes of its own, whichever routes are closed:
//   GET  /login         the form; POST /login  user=, password=, next= (a view "#..."), token=
//   POST /logout        token=; ends the session, back to /login
//   GET  /api/session   {"user": NAME} for a live session, else 401
// Closed routes without a login: "/" is sent to /login (303); the page's files and /api/
// (PageLogin), /GetImage/ (LegacyLogin) answer 401 {"error": ...}, with a Basic challenge
// unless a page's script asks (X-Requested-With, or a Sec-Fetch-Mode other than navigate).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "browse/web_module.h"

namespace picserver {

struct TBrowseLoginOptions {
  bool PageLogin = false;    // the page, its files and /api/ ask for a login
  bool LegacyLogin = false;  // the /GetImage/ routes ask for one too
  bool PlainHttpLogin = false;
  std::filesystem::path UsersFile;
  std::chrono::seconds SessionLifetime{8 * 3600};
  // Read for every expiry and lock; empty: the steady clock. Tests pass their own.
  std::function<std::chrono::steady_clock::time_point()> Clock{};
};

inline constexpr int kFailuresBeforeLock = 5;
inline constexpr std::chrono::seconds kFailureWindow{15 * 60};
inline constexpr std::chrono::seconds kFirstLock{30};
inline constexpr std::chrono::seconds kLongestLock{15 * 60};
inline constexpr std::chrono::seconds kBasicCacheTime{5 * 60};

struct TBrowseLoginCounters {
  std::uint64_t Logins = 0;     // names and passwords verified, by the form or Basic
  std::uint64_t Failures = 0;   // wrong name or password
  std::uint64_t Throttled = 0;  // attempts refused unverified: locked address, plain HTTP, a form not ours
  std::uint64_t Sessions = 0;   // live now
};

class TBrowseLogin {
 public:
  // The route's own reply, made once the login lets a request through.
  using TProceed = std::function<TWebResponse(const TWebRequest&)>;

  // Reads the users file; raises std::runtime_error when it cannot be used (common/
  // browse_users.h). A missing file holds no user: every login then fails.
  explicit TBrowseLogin(TBrowseLoginOptions options);
  ~TBrowseLogin();

  // Reads the users file again (SIGHUP). Sessions and verified credentials of a user who
  // is gone or has a new password end. Raises as the constructor, keeping the users in
  // force.
  void Reload();
  std::size_t UserCount() const;
  const TBrowseLoginOptions& Options() const;

  // On a worker, before routing: nothing when the request goes on to its route (it asks
  // for no login, or carries a good one), else the reply in its place. proceed gives
  // the route's reply where a Basic credential is verified first, in the Deferred work
  // of the reply; it must outlive that work.
  std::optional<TWebResponse> Gate(const TWebRequest& request, TProceed proceed);
  // Any thread, without slow work: whether the request may go on to its route now (it
  // asks for no login, or carries a live session or a credential verified a moment ago).
  bool AdmitsAtOnce(const TWebRequest& request) const;
  // Any thread.
  TBrowseLoginCounters Counters() const;

  TBrowseLogin(const TBrowseLogin&) = delete;
  TBrowseLogin& operator=(const TBrowseLogin&) = delete;

 private:
  struct Impl;
  // Shared with Deferred work still to run.
  std::shared_ptr<Impl> FImpl;
};

}  // namespace picserver
