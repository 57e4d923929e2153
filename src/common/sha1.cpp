/*
 * Wraps an OpenSSL digest context: the constructor readies it, Update adds bytes, and HexUpper
 * finishes it and returns the digest as text.
 */
#include "common/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string_view>

#include "common/text.h"

namespace picserver {

TSha1::TSha1() : FContext(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!FContext || EVP_DigestInit_ex(FContext.get(), EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
}

TSha1::~TSha1() = default;

void TSha1::Update(const void* data, std::size_t size) { EVP_DigestUpdate(FContext.get(), data, size); }

std::string TSha1::HexUpper() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(FContext.get(), digest, &length);
  // Qualified because inside the class the bare name finds this member, which takes no argument.
  return picserver::HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace picserver
