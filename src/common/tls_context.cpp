/*
 * Builds the server's OpenSSL context from the configured files and reads the common name from a
 * peer's certificate. MakeServerTlsContext looks at the key file's permissions before it loads
 * anything, then sets the protocol rules, and after that loads the chain, the key and, if
 * configured, the client authorities. A file that cannot be loaded ends in an exception through
 * Fail, so no half-loaded context is returned for it.
 */
#include "common/tls_context.h"

#include <utility>

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <system_error>

#include "common/paths.h"
#include "platform/private_file.h"

namespace picserver {

namespace ssl = boost::asio::ssl;

namespace {

// Mozilla's "intermediate" TLS 1.2 list; TLS 1.3 keeps OpenSSL's own (all AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error("TLS: " + what + " " + Utf8FromPath(file) + ": " + why);
}

}  // namespace

std::shared_ptr<ssl::context> MakeServerTlsContext(const TTlsFiles& files) {
  if (files.Certificate.empty() || files.PrivateKey.empty())
    throw std::runtime_error("TLS: [Tls] Certificate and PrivateKey must both be set");
  std::error_code ec;
  const bool foreign = OpenToOthers(files.PrivateKey, ec);
  // ec is tested before foreign, so a key whose permissions could not be read is reported with the
  // system's reason and not as open to others.
  if (ec) Fail("cannot read the private key", files.PrivateKey, ec.message());
  if (foreign) Fail("the private key must not be open to others (chmod 600)", files.PrivateKey, "refused");
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(native, kTls12Ciphers);
  boost::system::error_code error;
  context->use_certificate_chain_file(files.Certificate.string(), error);
  if (error) Fail("cannot use the certificate", files.Certificate, error.message());
  context->use_private_key_file(files.PrivateKey.string(), ssl::context::pem, error);
  if (error) Fail("cannot use the private key", files.PrivateKey, error.message());
  if (SSL_CTX_check_private_key(native) != 1)
    Fail("the private key does not match the certificate", files.PrivateKey, "refused");
  if (!files.ClientCA.empty()) {
    context->load_verify_file(files.ClientCA.string(), error);
    if (error) Fail("cannot use the client CA", files.ClientCA, error.message());
    // load_verify_file decides which client certificates verify; this list only tells clients the
    // authorities' names, so that they can choose a certificate. The context takes ownership of
    // names.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ClientCA.string().c_str()))
      SSL_CTX_set_client_CA_list(native, names);
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // that handshake fail.
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

std::string PeerCommonName(ssl_st* ssl) {
  // A get0 call lends the certificate without raising its reference count, so it must not be freed
  // here.
  X509* peer = SSL_get0_peer_certificate(ssl);
  // The verify result is X509_V_OK also when no certificate was shown, so the null test is needed
  // beside it.
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return {};
  const X509_NAME* subject = X509_get_subject_name(peer);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  // OpenSSL allocates text, which is why it is copied into name and then released with
  // OPENSSL_free.
  const int length = ASN1_STRING_to_UTF8(&text, data);
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return name;
}

}  // namespace picserver
