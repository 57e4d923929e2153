#pragma once
// Replays one committed fuzz corpus (fuzz/corpus/TARGET) through its entry point inside
// an ordinary gtest binary; returns how many inputs ran. PICSERVER_FUZZ_CORPUS is set by
// the test binary's CMake target.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace picserver::fuzz {

inline std::size_t ReplayCorpus(const char* pvTarget, int (*aEntry)(const std::uint8_t*, std::size_t)) {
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

}  // namespace picserver::fuzz
