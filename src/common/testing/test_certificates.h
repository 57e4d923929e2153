#pragma once
// For tests: authorities and the certificates they sign, made in the test's own process
// with OpenSSL (no shell, no openssl program, so the same tests run on Windows), written
// in a directory of the test's as NAME.pem and NAME.key, the key readable by its owner
// alone. P-256 keys, SHA-256 signatures, valid from a minute ago for two days.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/paths.h"
#include "common/testing/test_file_access.h"

namespace picserver::testing {

namespace certificates_detail {

struct TFreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TFreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct TCloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFreeKey>;
using TCertificate = std::unique_ptr<X509, TFreeCertificate>;
using TFile = std::unique_ptr<std::FILE, TCloseFile>;

inline TFile OpenForWriting(const std::filesystem::path& path) { return TFile(OpenCFile(path, "wb")); }

// The extension "name = value" in OpenSSL's configuration syntax, issued by issuer.
inline bool AddExtension(X509* certificate, X509* issuer, const char* name, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &context, name, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

inline TKey ReadKey(const std::filesystem::path& path) {
  TFile file(OpenCFile(path, "rb"));
  return TKey(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

inline TCertificate ReadCertificate(const std::filesystem::path& path) {
  TFile file(OpenCFile(path, "rb"));
  return TCertificate(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Makes dir/name.pem (signed by the authority ca, or by itself when ca is empty) and
// dir/name.key; extensions are "name", "value" pairs. Fails the test when OpenSSL does.
inline void Make(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                 std::initializer_list<std::pair<const char*, const char*>> extensions) {
  TKey key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key) << "P-256 key for " << name;
  TCertificate certificate(X509_new());
  ASSERT_TRUE(certificate);
  X509_set_version(certificate.get(), X509_VERSION_3);
  BIGNUM* serial = BN_new();
  ASSERT_TRUE(serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2L * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_pubkey(certificate.get(), key.get());

  TKey signingKey;
  TCertificate issuer;
  if (!ca.empty()) {
    signingKey = ReadKey(dir / (ca + ".key"));
    issuer = ReadCertificate(dir / (ca + ".pem"));
    ASSERT_TRUE(signingKey && issuer) << "the authority " << ca << " is not in " << dir;
  }
  X509* issuedBy = issuer ? issuer.get() : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuedBy));
  for (const auto& [extension, value] : extensions)
    ASSERT_TRUE(AddExtension(certificate.get(), issuedBy, extension, value)) << extension << " = " << value;
  ASSERT_GT(X509_sign(certificate.get(), signingKey ? signingKey.get() : key.get(), EVP_sha256()), 0);

  {
    TFile out = OpenForWriting(dir / (name + ".pem"));
    ASSERT_TRUE(out && PEM_write_X509(out.get(), certificate.get()) == 1) << name << ".pem";
  }
  const std::filesystem::path keyPath = dir / (name + ".key");
  {
    TFile out = OpenForWriting(keyPath);
    ASSERT_TRUE(out && PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1)
        << name << ".key";
  }
  SetFileAccess(keyPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace certificates_detail

// A self-signed P-256 authority.
inline void MakeAuthority(const std::filesystem::path& dir, const std::string& name) {
  certificates_detail::Make(dir, {}, name,
                            {{"basicConstraints", "critical,CA:TRUE"},
                             {"keyUsage", "critical,keyCertSign,cRLSign"},
                             {"subjectKeyIdentifier", "hash"}});
}

// A certificate signed by ca, for localhost and 127.0.0.1 (server) or for clients, with
// the common name name.
inline void MakeCertificate(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                            bool server) {
  if (server)
    certificates_detail::Make(dir, ca, name,
                              {{"subjectAltName", "DNS:localhost,IP:127.0.0.1"},
                               {"subjectKeyIdentifier", "hash"},
                               {"authorityKeyIdentifier", "keyid"}});
  else
    certificates_detail::Make(
        dir, ca, name,
        {{"extendedKeyUsage", "clientAuth"}, {"subjectKeyIdentifier", "hash"}, {"authorityKeyIdentifier", "keyid"}});
}

}  // namespace picserver::testing
