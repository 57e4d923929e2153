#pragma once
// SHA-1 through OpenSSL's EVP interface, fed in pieces of any size: the digest that the
// catalogue, the upload commands and the client give a picture's content.

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace picserver {

// Not thread-safe; owned by the one task that feeds it.
class TSha1 {
 public:
  // Raises std::runtime_error when OpenSSL offers no SHA-1.
  TSha1();
  ~TSha1();
  TSha1(const TSha1&) = delete;
  TSha1& operator=(const TSha1&) = delete;

  void Update(const void* data, std::size_t size);
  // The digest of every byte fed, as 40 upper-case hexadecimal digits (the catalogue's
  // form). Call once: the object is spent after it.
  std::string HexUpper();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> FContext;
};

}  // namespace picserver
