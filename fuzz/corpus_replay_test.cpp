// Replays the committed fuzz corpus through the fuzz entry points, so every test run
// checks the inputs the fuzzers found interesting without needing clang.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_targets.h"

namespace picserver::fuzz {
namespace {

std::size_t Replay(const char* pvTarget, int (*aEntry)(const std::uint8_t*, std::size_t)) {
  const auto directory = std::filesystem::path(PICSERVER_FUZZ_CORPUS) / pvTarget;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    aEntry(input.data(), input.size());
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, DocumentDecoder) { EXPECT_GT(Replay("document_decoder", FuzzDocumentDecoder), 0u); }

TEST(FuzzCorpus, FrameDecoder) { EXPECT_GT(Replay("frame_decoder", FuzzFrameDecoder), 0u); }

}  // namespace
}  // namespace picserver::fuzz
