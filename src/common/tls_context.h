#pragma once
// The server side of TLS on the service ports: one context per set of files, made anew
// when they are reloaded (connections keep the context they began with). TLS 1.2 and
// 1.3 only, forward-secret AEAD ciphers, no compression, no renegotiation.

#include <filesystem>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace picserver {

// "[Tls]" in picserverd.ini; relative names are below the home.
struct TTlsFiles {
  std::filesystem::path Certificate;  // PEM, the server's certificate then its chain
  std::filesystem::path PrivateKey;   // PEM, readable by its owner alone
  // PEM: the authorities whose client certificates are accepted; a client must then show
  // one. Empty: no client certificate is asked for.
  std::filesystem::path ClientCA;
};

// Throws std::runtime_error naming the file and the cause: a file missing or unreadable,
// a key open to others, a key that does not match the certificate.
std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const TTlsFiles& files);

// The common name of the certificate the peer showed (verified), or empty.
std::string PeerCommonName(ssl_st* ssl);

}  // namespace picserver
