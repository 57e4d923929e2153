#include "shell/server_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "platform/process.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    FDir = fs::temp_directory_path() / ("picserver-config-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  TServerConfigLoad Load(const std::string& text) {
    std::ofstream(FDir / kServerConfigFile) << text;
    return LoadServerConfig(FDir / kServerConfigFile);
  }
  fs::path FDir;
};

TEST_F(ServerConfigTest, NodeNameDefaultsToTheHostName) {
  const auto load = LoadServerConfig(FDir / "missing.ini");
  EXPECT_TRUE(load.Warnings.empty());
  EXPECT_FALSE(load.Config.NodeName.empty());
  if (LocalHostName().size() <= 64) {
    EXPECT_EQ(load.Config.NodeName, LocalHostName());
  }
}

TEST_F(ServerConfigTest, NodeNamesThatFitAFileNameAndALabel) {
  for (const std::string& good : std::vector<std::string>{"node-1", "pic.server_2", std::string(64, 'n')}) {
    const auto load = Load("[Server]\nNodeName=" + good + "\n");
    EXPECT_EQ(load.Config.NodeName, good);
    EXPECT_TRUE(load.Warnings.empty()) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"a/b", "..\\x", "two words", "quote\"d", "节点", std::string(65, 'n')}) {
    const auto load = Load("[Server]\nNodeName=" + bad + "\n");
    EXPECT_EQ(load.Config.NodeName, LoadServerConfig(FDir / "missing.ini").Config.NodeName) << bad;
    ASSERT_EQ(load.Warnings.size(), 1u) << bad;
    EXPECT_TRUE(load.Warnings[0].starts_with("NodeName: ")) << load.Warnings[0];
  }
}

}  // namespace
}  // namespace picserver
