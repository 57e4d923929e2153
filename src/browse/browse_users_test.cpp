// The users file of the browsing login, in a real temporary directory.
#include "browse/browse_users.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/ini_file.h"
#include "common/testing/test_file_access.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named with two random numbers so that runs side by side
// do not meet, and removes it afterwards.
class BrowseUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    FDir = fs::temp_directory_path() / ("picserver-users-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(FDir);
  }
  void TearDown() override {
    // This overload reports a failure through the error code instead of throwing, so a failed
    // clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }

  fs::path File() const { return FDir / kBrowseUsersFile; }
  // The stream is a temporary, closed at the end of its statement, so the text is written out
  // before the mode is set. Setting the mode every time also undoes the one an earlier case left
  // on the file.
  void Write(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    std::ofstream(File(), std::ios::binary) << text;
    testing::SetFileAccess(File(), perms);
  }

  fs::path FDir;
};

TEST_F(BrowseUsers, PasswordsAreKeptOnlyAsSaltedArgon2id) {
  const std::string hash = HashPassword("correct horse battery");
  // m counts KiB, so 65536 is 64 MiB, and t is the number of passes.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << hash;
  EXPECT_EQ(hash.find("correct horse"), std::string::npos);
  EXPECT_NE(HashPassword("correct horse battery"), hash) << "each hash has a salt of its own";
  EXPECT_TRUE(VerifyPassword(hash, "correct horse battery"));
  // Besides the empty one, each is a near miss: a character short, a blank too many, another
  // letter case. They show that nothing is trimmed or folded before hashing.
  for (const char* wrong : {"", "correct horse batter", "correct horse battery ", "Correct horse battery"})
    EXPECT_FALSE(VerifyPassword(hash, wrong)) << wrong;
  // The argon2i string is laid out like a real one but names another variant; like the other three
  // it fails the prefix check, before libsodium sees it.
  for (const char* notAHash : {"", "correct horse battery", "$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", "$2y$10$x"})
    EXPECT_FALSE(VerifyPassword(notAHash, "correct horse battery")) << notAHash;
  EXPECT_FALSE(VerifyPassword(hash, std::string(kMostPasswordBytes + 1, 'x')));
}

TEST_F(BrowseUsers, NamesAreLettersDigitsAndAFewMarks) {
  for (const char* good : {"alice", "A.Smith-2_x", "ops@example.net", "0"}) EXPECT_TRUE(IsUserName(good)) << good;
  EXPECT_TRUE(IsUserName(std::string(kMostUserNameBytes, 'a')));
  // "]", ";" and the line break could carry meaning in an ini file, and the Chinese characters are
  // bytes outside ASCII.
  for (const char* bad : {"", "al ice", "a:b", "a]b", "名字", "a\nb", "a;b"}) EXPECT_FALSE(IsUserName(bad)) << bad;
  EXPECT_FALSE(IsUserName(std::string(kMostUserNameBytes + 1, 'a')));
}

TEST_F(BrowseUsers, AFileThatCannotBeTrustedIsRefusedWithItsReason) {
  const std::string hash = HashPassword("correct horse battery");
  EXPECT_TRUE(TBrowseUsers::Load(File())->Empty()) << "a missing file holds no user";
  // One section ends its lines with LF and the other with CRLF; comparing bob's hash below shows
  // that no carriage return stays on the value.
  Write("[user alice]\nHash=" + hash + "\n[user Bob]\r\nHash=" + hash + "\r\n");
  const auto users = TBrowseUsers::Load(File());
  EXPECT_EQ(users->Names(), (std::vector<std::string>{"alice", "Bob"}));
  ASSERT_NE(users->HashOf("BOB"), nullptr);
  EXPECT_EQ(*users->HashOf("bob"), hash);
  EXPECT_EQ(users->NameOf("ALICE"), "alice");
  EXPECT_EQ(users->HashOf("carol"), nullptr);

  struct TCase {
    std::string Text;
    fs::perms Perms;
    std::string Reason;
  };
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  // Each case breaks one rule, and Reason is the part of the message expected for it. The first
  // two hold a valid text, so only the mode can be the cause.
  const TCase refused[] = {
      {"[user alice]\nHash=" + hash, own | fs::perms::group_read, "must not be open to others (chmod 600)"},
      {"[user alice]\nHash=" + hash, own | fs::perms::others_read, "must not be open to others (chmod 600)"},
      {"[alice]\nHash=" + hash, own, "[alice]: a section is [user NAME]"},
      {"[user]\nHash=" + hash, own, "[user]: a section is [user NAME]"},
      {"[user al ice]\nHash=" + hash, own, "\"al ice\" is not a user name"},
      {"[user alice]\nHash=" + hash + "\nPassword=secret", own, "unknown key \"Password\" (only Hash=)"},
      {"[user alice]\n", own, "Hash= must be an Argon2id string"},
      {"[user alice]\nHash=$2y$10$abcdefghijklmnopqrstuv", own, "Hash= must be an Argon2id string"},
      {"[user alice]\nHash=$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", own, "Hash= must be an Argon2id string"},
  };
  for (const auto& c : refused) {
    Write(c.Text, c.Perms);
    try {
      TBrowseUsers::Load(File());
      // Reached only when Load accepts the file; the failure is recorded and the loop goes on to
      // the next case.
      ADD_FAILURE() << "taken: " << c.Text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(kBrowseUsersFile), std::string::npos) << e.what();
    }
  }
}

TEST_F(BrowseUsers, EditsWriteAFileOnlyItsOwnerMayRead) {
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  // A temporary left behind, open to all, must not become the file.
  std::ofstream(fs::path(File()) += ".tmp") << "stale";
  testing::SetFileAccess(fs::path(File()) += ".tmp", fs::perms::all);
  EXPECT_TRUE(SetUserHash(File(), "carol", HashPassword("carol's password")));
  EXPECT_TRUE(testing::OnlyOwnerMayAccess(File()));
  EXPECT_TRUE(SetUserHash(File(), "alice", HashPassword("alice's password")));
  // The user is found whatever the letter case, so only the hash changes, and the names read back
  // below still hold "carol" as first written.
  EXPECT_FALSE(SetUserHash(File(), "CAROL", HashPassword("carol's new one"))) << "carol is there already";
  EXPECT_TRUE(testing::OnlyOwnerMayAccess(File()));
  auto users = TBrowseUsers::Load(File());
  EXPECT_EQ(users->Names(), (std::vector<std::string>{"alice", "carol"}));
  EXPECT_TRUE(VerifyPassword(*users->HashOf("carol"), "carol's new one"));
  EXPECT_TRUE(VerifyPassword(*users->HashOf("alice"), "alice's password"));
  TIniFile ini(File());
  // The file has carol first, as she was added first, while Names above goes by key and gives
  // alice first.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"user carol", "user alice"})) << "sections keep their order";

  // Removal builds the file anew from the remaining sections, so alice's password is verified once
  // more afterwards.
  EXPECT_TRUE(RemoveUser(File(), "Carol"));
  EXPECT_FALSE(RemoveUser(File(), "carol"));
  EXPECT_TRUE(testing::OnlyOwnerMayAccess(File()));
  users = TBrowseUsers::Load(File());
  EXPECT_EQ(users->Names(), (std::vector<std::string>{"alice"}));
  EXPECT_TRUE(VerifyPassword(*users->HashOf("alice"), "alice's password"));

  // The blank makes CheckName throw before the file is read.
  EXPECT_THROW(SetUserHash(File(), "bad name", HashPassword("whatever it is")), std::runtime_error);
  // An edit never writes back what would be refused, nor widens a file's mode.
  testing::SetFileAccess(File(), own | fs::perms::others_read);
  EXPECT_THROW(SetUserHash(File(), "dave", HashPassword("dave's password")), std::runtime_error);
  EXPECT_THROW(RemoveUser(File(), "alice"), std::runtime_error);
  // Read with TIniFile directly, as TBrowseUsers::Load would refuse the file in its present mode.
  EXPECT_EQ(TIniFile(File()).Sections(), (std::vector<std::string>{"user alice"}));
}

}  // namespace
}  // namespace picserver
