#include "platform/working_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace picserver {
namespace {

TEST(WorkingSet, OwnProcessGrowsWhenMemoryIsTouched) {
  const std::uint64_t before = GetWorkingSetSize(CurrentProcessId());
  ASSERT_GT(before, 0u);
  constexpr std::size_t size = 64 << 20;
  auto block = std::make_unique<char[]>(size);
  std::memset(block.get(), 1, size);  // resident only once written
  const std::uint64_t after = GetWorkingSetSize(CurrentProcessId());
  EXPECT_GE(after, before + size / 2);
  EXPECT_EQ(block[size - 1], 1);
}

TEST(WorkingSet, MissingProcessGivesZero) {
  // Above the kernel's pid_max limit (4194304), so no such process can exist.
  EXPECT_EQ(GetWorkingSetSize(0x7ffffff0u), 0u);
  EXPECT_EQ(GetWorkingSetSize(0), 0u);
}

}  // namespace
}  // namespace picserver
