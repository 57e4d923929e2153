/*
 * Checks the loader through real files: a test writes ini text into its own temporary directory,
 * loads it, and compares both the resulting fields and the warnings. The tables pair good and bad
 * values with the expected outcome, so a case fails when a value is wrongly taken and also when it
 * is dropped without a warning. An absent file or an empty text supplies the defaults to compare
 * with. NodeName's default depends on the machine, so that one is compared with what the loader or
 * the host reports, not with fixed text.
 */
#include "shell/server_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "platform/process.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory, made before the body runs and removed with its contents
// afterwards, so that no settings file is left over from another test.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test processes running at the same time from sharing a
    // directory.
    FDir = fs::temp_directory_path() / ("picserver-config-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  // Writes text as the whole settings file, replacing what an earlier call in the same test wrote.
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // loader opens the file.
  TServerConfigLoad Load(const std::string& text) {
    std::ofstream(FDir / kServerConfigFile) << text;
    return LoadServerConfig(FDir / kServerConfigFile);
  }
  fs::path FDir;
};

TEST_F(ServerConfigTest, NodeNameDefaultsToTheHostName) {
  // Nothing creates missing.ini, so this takes the path of an absent file, which must give no
  // warning.
  const auto load = LoadServerConfig(FDir / "missing.ini");
  EXPECT_TRUE(load.Warnings.empty());
  EXPECT_FALSE(load.Config.NodeName.empty());
  // A longer host name is cut by the loader, so equality is asked for only when it fits in 64
  // bytes.
  if (LocalHostName().size() <= 64) {
    EXPECT_EQ(load.Config.NodeName, LocalHostName());
  }
}

// The accepted names include one of exactly 64 characters, and the refused ones include one of 65,
// which pins the limit from both sides. The other refused names hold a separator, a space, a quote
// or characters outside ASCII.
TEST_F(ServerConfigTest, NodeNamesThatFitAFileNameAndALabel) {
  for (const std::string& good : std::vector<std::string>{"node-1", "pic.server_2", std::string(64, 'n')}) {
    const auto load = Load("[Server]\nNodeName=" + good + "\n");
    EXPECT_EQ(load.Config.NodeName, good);
    EXPECT_TRUE(load.Warnings.empty()) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"a/b", "..\\x", "two words", "quote\"d", "节点", std::string(65, 'n')}) {
    const auto load = Load("[Server]\nNodeName=" + bad + "\n");
    // A refused name is replaced as a whole, not repaired: "a/b" gives the host's default name and
    // not "a-b".
    EXPECT_EQ(load.Config.NodeName, LoadServerConfig(FDir / "missing.ini").Config.NodeName) << bad;
    // ASSERT ends the test here when the count is wrong, because the next line indexes the first
    // warning.
    ASSERT_EQ(load.Warnings.size(), 1u) << bad;
    EXPECT_TRUE(load.Warnings[0].starts_with("NodeName: ")) << load.Warnings[0];
  }
}

// The picture type of the stored-picture routes: the document's "image/jpg" unless the
// operator asks for the type by content; anything else keeps it and says so.
TEST_F(ServerConfigTest, PictureContentType) {
  EXPECT_FALSE(Load("").Config.PictureTypeByContent);
  // "Document" and " CONTENT " show that case and surrounding blanks are ignored. The empty value
  // is not the same as a missing key: it is warned of, although both give false.
  struct TCase {
    const char* Value;
    bool ByContent;
    bool Warned;
  } cases[] = {{"document", false, false}, {"Document", false, false}, {"content", true, false},
               {" CONTENT ", true, false}, {"jpeg", false, true},      {"", false, true}};
  for (const auto& c : cases) {
    const auto load = Load(std::string("[Server]\nPictureContentType=") + c.Value + "\n");
    EXPECT_EQ(load.Config.PictureTypeByContent, c.ByContent) << c.Value;
    ASSERT_EQ(load.Warnings.size(), c.Warned ? 1u : 0u) << c.Value;
    if (c.Warned) {
      EXPECT_TRUE(load.Warnings[0].starts_with("PictureContentType: ")) << load.Warnings[0];
    }
  }
}

TEST_F(ServerConfigTest, ProxyFromIsEmptyByDefaultAndAnUnreadableListTrustsNoOne) {
  EXPECT_EQ(LoadServerConfig(FDir / "missing.ini").Config.ProxyFrom, "");
  const auto good = Load("[Server]\nProxyFrom=10.0.0.5, 192.168.7.0/24 fd00::/8\n");
  // A readable list is handed on as it was written, with its mix of commas and spaces, not in a
  // normalised form.
  EXPECT_EQ(good.Config.ProxyFrom, "10.0.0.5, 192.168.7.0/24 fd00::/8");
  EXPECT_TRUE(good.Warnings.empty());
  const auto bad = Load("[Server]\nProxyFrom=10.0.0.5, proxy.example\n");
  EXPECT_EQ(bad.Config.ProxyFrom, "");
  ASSERT_EQ(bad.Warnings.size(), 1u);
  EXPECT_TRUE(bad.Warnings[0].starts_with("ProxyFrom: ")) << bad.Warnings[0];
}

// The browsing login's switches fail closed: a value that cannot be read asks for the
// login rather than leave the routes open; the rest keep their defaults.
TEST_F(ServerConfigTest, LoginSwitchesThatCannotBeReadCloseTheirRoutes) {
  const TServerConfig defaults = Load("").Config;
  EXPECT_FALSE(defaults.BrowseLogin);
  EXPECT_FALSE(defaults.LegacyLogin);
  EXPECT_FALSE(defaults.LoginOverHttp);
  EXPECT_EQ(defaults.SessionMinutes, 480);
  // A row gives the complete expected state, so it also shows that a bad value leaves the other
  // keys alone. "yes" and "on" do not count as readable booleans: they turn BrowseLogin and
  // LegacyLogin on but leave LoginOverHttp off, which is the closed side for that key. 0 and 43201
  // lie just outside the range of SessionMinutes, and the misspelt BrowseLogn is warned of without
  // touching BrowseLogin.
  struct TCase {
    const char* Text;
    bool Browse, Legacy, OverHttp;
    int Minutes;
    std::size_t Warnings;
  } cases[] = {
      {"[Access]\nBrowseLogin=1\nLegacyLogin=true\nLoginOverHttp=1\nSessionMinutes=30\n", true, true, true, 30, 0},
      {"[Access]\nBrowseLogin=0\nLegacyLogin=false\n", false, false, false, 480, 0},
      {"[Access]\nBrowseLogin=yes\n", true, false, false, 480, 1},
      {"[Access]\nLegacyLogin=on\n", false, true, false, 480, 1},
      {"[Access]\nLoginOverHttp=yes\n", false, false, false, 480, 1},
      {"[Access]\nBrowseLogin=1\nSessionMinutes=0\n", true, false, false, 480, 1},
      {"[Access]\nSessionMinutes=43201\n", false, false, false, 480, 1},
      {"[Access]\nBrowseLogn=1\n", false, false, false, 480, 1},
  };
  for (const auto& c : cases) {
    const auto load = Load(c.Text);
    EXPECT_EQ(load.Config.BrowseLogin, c.Browse) << c.Text;
    EXPECT_EQ(load.Config.LegacyLogin, c.Legacy) << c.Text;
    EXPECT_EQ(load.Config.LoginOverHttp, c.OverHttp) << c.Text;
    EXPECT_EQ(load.Config.SessionMinutes, c.Minutes) << c.Text;
    EXPECT_EQ(load.Warnings.size(), c.Warnings) << c.Text;
  }
  // The warning has to tell the operator that the switch took effect as on, since the value
  // written was not used.
  const auto typo = Load("[Access]\nBrowseLogin=yes\n");
  ASSERT_EQ(typo.Warnings.size(), 1u);
  EXPECT_NE(typo.Warnings[0].find("the login is asked for"), std::string::npos) << typo.Warnings[0];
}

// The upload port's decode budget: whole numbers within their range are taken; anything
// else keeps the default and says which key and why.
TEST_F(ServerConfigTest, DocumentBudgetKeys) {
  const TServerConfig defaults = Load("").Config;
  EXPECT_EQ(defaults.DocumentBudgetFactor, 8);
  EXPECT_EQ(defaults.DocumentBudgetAllowanceKiB, 256);
  // The first rows take both ends of each range, 1 and 1024 for the factor, 0 and 1048576 for the
  // allowance. The later ones step just outside, or give a word, nothing at all, or a number too
  // long for 64 bits; these must fall back without wrapping round.
  struct TCase {
    std::string Text;
    int Factor, AllowanceKiB;
    std::vector<std::string> Warned;  // keys warned of, in order
  } cases[] = {
      {"DocumentBudgetFactor=16\nDocumentBudgetAllowanceKiB=1024\n", 16, 1024, {}},
      {"DocumentBudgetFactor=1\nDocumentBudgetAllowanceKiB=0\n", 1, 0, {}},
      {"DocumentBudgetFactor=1024\nDocumentBudgetAllowanceKiB=1048576\n", 1024, 1048576, {}},
      {"DocumentBudgetFactor=0\nDocumentBudgetAllowanceKiB=-1\n",
       8,
       256,
       {"DocumentBudgetFactor", "DocumentBudgetAllowanceKiB"}},
      {"DocumentBudgetFactor=eight\nDocumentBudgetAllowanceKiB=1048577\n",
       8,
       256,
       {"DocumentBudgetFactor", "DocumentBudgetAllowanceKiB"}},
      {"DocumentBudgetFactor=99999999999999999999\n", 8, 256, {"DocumentBudgetFactor"}},
      {"DocumentBudgetAllowanceKiB=\n", 8, 256, {"DocumentBudgetAllowanceKiB"}},
  };
  for (const auto& c : cases) {
    const TServerConfigLoad load = Load("[Server]\n" + c.Text);
    EXPECT_EQ(load.Config.DocumentBudgetFactor, c.Factor) << c.Text;
    EXPECT_EQ(load.Config.DocumentBudgetAllowanceKiB, c.AllowanceKiB) << c.Text;
    ASSERT_EQ(load.Warnings.size(), c.Warned.size()) << c.Text;
    // Warnings are matched by position, so their order is part of what is tested; in these rows it
    // is also the order of the keys in the text.
    for (std::size_t i = 0; i < c.Warned.size(); ++i)
      EXPECT_TRUE(load.Warnings[i].starts_with(c.Warned[i] + ": a whole number from ")) << load.Warnings[i];
  }
}

// The thumbnail limits: a value outside its range keeps the default.
TEST_F(ServerConfigTest, ThumbnailKeys) {
  const TServerConfig defaults = Load("").Config;
  EXPECT_EQ(defaults.ThumbnailMaxPixels, 100'000'000);
  EXPECT_EQ(defaults.ThumbnailCacheMB, 0);
  // 1000 is the smallest pixel limit taken and 999 is refused; 2000000001 is one past the largest.
  // The cache size 16777216 in the text is the same number as 16 << 20 in the expected column. A
  // row with two bad values must give two warnings.
  struct TCase {
    std::string Text;
    int MaxPixels, CacheMB;
    std::size_t Warnings;
  } cases[] = {
      {"ThumbnailMaxPixels=25000000\nThumbnailCacheMB=512\n", 25'000'000, 512, 0},
      {"ThumbnailMaxPixels=1000\nThumbnailCacheMB=16777216\n", 1000, 16 << 20, 0},
      {"ThumbnailMaxPixels=999\nThumbnailCacheMB=-1\n", 100'000'000, 0, 2},
      {"ThumbnailMaxPixels=2000000001\nThumbnailCacheMB=lots\n", 100'000'000, 0, 2},
  };
  for (const auto& c : cases) {
    const TServerConfigLoad load = Load("[Server]\n" + c.Text);
    EXPECT_EQ(load.Config.ThumbnailMaxPixels, c.MaxPixels) << c.Text;
    EXPECT_EQ(load.Config.ThumbnailCacheMB, c.CacheMB) << c.Text;
    EXPECT_EQ(load.Warnings.size(), c.Warnings) << c.Text;
  }
}

// The connection cap and the upload port's queue and times: a value outside its range (a
// queue of 0 MiB would close every connection at its first reply) keeps the default.
TEST_F(ServerConfigTest, ConnectionLimitKeysOutsideTheirRangeKeepTheDefault) {
  // Kept for comparison, so that the refused values below are checked against the real defaults
  // and a changed default needs no change here.
  const TServerConfig d = Load("").Config;
  // UploadSendTimeout=0 is a valid setting that turns the limit off, so it must arrive as 0 and
  // not be taken for an absent key.
  const TServerConfigLoad good = Load(
      "[Server]\nMaxConnections=100\nUploadMaxSendQueueMiB=8\nUploadSendTimeout=0\nUploadFrameTimeout=5\n"
      "UploadIdleTimeout=300\nHttpSendTimeout=5\nAllScans=8\n");
  EXPECT_TRUE(good.Warnings.empty());
  EXPECT_EQ(good.Config.MaxConnections, 100);
  EXPECT_EQ(good.Config.UploadMaxSendQueueMiB, 8);
  EXPECT_EQ(good.Config.UploadSendTimeout, 0);
  EXPECT_EQ(good.Config.UploadFrameTimeout, 5);
  EXPECT_EQ(good.Config.UploadIdleTimeout, 300);
  EXPECT_EQ(good.Config.HttpSendTimeout, 5);
  EXPECT_EQ(good.Config.AllScans, 8);
  // Seven keys with one bad value each, hence seven warnings. HttpSendTimeout=0 is refused
  // although UploadSendTimeout accepts 0, 65 is one above the limit of AllScans, and 99999999999
  // would not fit an int, so it must be refused before the value is narrowed.
  const TServerConfigLoad bad = Load(
      "[Server]\nMaxConnections=-1\nUploadMaxSendQueueMiB=0\nUploadSendTimeout=-5\nUploadFrameTimeout=x\n"
      "UploadIdleTimeout=99999999999\nHttpSendTimeout=0\nAllScans=65\n");
  EXPECT_EQ(bad.Warnings.size(), 7u);
  EXPECT_EQ(bad.Config.MaxConnections, d.MaxConnections);
  EXPECT_EQ(bad.Config.UploadMaxSendQueueMiB, d.UploadMaxSendQueueMiB);
  EXPECT_EQ(bad.Config.UploadSendTimeout, d.UploadSendTimeout);
  EXPECT_EQ(bad.Config.UploadFrameTimeout, d.UploadFrameTimeout);
  EXPECT_EQ(bad.Config.UploadIdleTimeout, d.UploadIdleTimeout);
  EXPECT_EQ(bad.Config.HttpSendTimeout, d.HttpSendTimeout);
  EXPECT_EQ(bad.Config.AllScans, d.AllScans);
}

}  // namespace
}  // namespace picserver
