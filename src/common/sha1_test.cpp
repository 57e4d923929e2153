#include "common/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace picserver {
namespace {

// The FIPS 180 examples and a text of more than one block, fed whole and split at every
// byte: a digest never depends on how its bytes arrive.
TEST(Sha1, KnownDigestsWhateverThePieces) {
  const struct {
    std::string Bytes;
    const char* Digest;
  } cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000, 'a'), "291E9A6C66994949B57BA5E650361E98FC36B1BA"},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.Bytes.size(); ++split) {
      TSha1 sha1;
      sha1.Update(c.Bytes.data(), split);
      sha1.Update(c.Bytes.data() + split, c.Bytes.size() - split);
      ASSERT_EQ(sha1.HexUpper(), c.Digest) << c.Bytes.size() << " bytes split at " << split;
    }
  }
}

}  // namespace
}  // namespace picserver
