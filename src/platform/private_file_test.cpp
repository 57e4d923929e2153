// Files of secrets are taken only when no one but their owner may reach them: mode bits
// on Linux, the access list on Windows.
#include "platform/private_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "common/testing/test_file_access.h"
#include "platform/file_sync.h"

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#endif

namespace picserver {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    FDir = fs::temp_directory_path() / ("picserver-private-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FDir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }
  fs::path FDir;
};

TEST_F(PrivateFileTest, OnlyTheOwnersAccessKeepsAFilePrivate) {
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  const struct {
    fs::perms Perms;
    bool Open;
  } cases[] = {{own, false},
               {fs::perms::owner_read, false},
               {own | fs::perms::group_read, true},
               {own | fs::perms::others_read, true},
               {own | fs::perms::others_write, true},
               {own | fs::perms::group_read | fs::perms::others_read, true}};
  for (const auto& c : cases) {
    const fs::path file = FDir / "secret";
    fs::remove(file);
    std::ofstream(file) << "s3cret\n";
    testing::SetFileAccess(file, c.Perms);
    std::error_code ec;
    EXPECT_EQ(OpenToOthers(file, ec), c.Open) << static_cast<int>(c.Perms);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::error_code ec;
  EXPECT_FALSE(OpenToOthers(FDir / "absent", ec));
  EXPECT_TRUE(ec) << "a file that cannot be examined says so";
}

TEST_F(PrivateFileTest, AFileOfSecretsIsItsOwnersFromItsFirstByte) {
  const fs::path file = FDir / "browse-users.ini";
  // A temporary left behind, open to all, must not hand its access down.
  std::ofstream(fs::path(file) += ".tmp") << "stale";
  testing::SetFileAccess(fs::path(file) += ".tmp", fs::perms::all);
  ASSERT_FALSE(ReplaceFileDurably(file, "[user alice]\n", true));
  std::error_code ec;
  EXPECT_FALSE(OpenToOthers(file, ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(testing::OnlyOwnerMayAccess(file));
}

#ifdef _WIN32
// The entries a Windows file may carry, beyond what Wine shows of a file (only the
// owner's and Everyone's, from its mode bits): each list as SDDL, with this process's
// account as the owner.
TEST(PrivateFileAccessList, BroadGroupsAndOtherAccountsOpenAFile) {
  const std::wstring me = testing::ProcessUserSidText();
  ASSERT_FALSE(me.empty());
  const std::wstring base = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + me + L")";
  const struct {
    std::wstring Extra;
    bool Open;
  } cases[] = {
      {L"", false},
      {L"(A;;FR;;;WD)", true},                   // Everyone
      {L"(A;;FR;;;AU)", true},                   // Authenticated Users
      {L"(A;;FR;;;BU)", true},                   // BUILTIN\Users
      {L"(A;;FR;;;BG)", true},                   // BUILTIN\Guests
      {L"(A;;FR;;;S-1-5-21-1-2-3-1001)", true},  // another account
      {L"(A;;FW;;;BU)", true},                   // writing
      {L"(A;;WD;;;WD)", true},                   // changing the list itself
      {L"(A;;0x00120080;;;WD)", false},          // attributes and the list, not the content
      {L"(D;;FA;;;WD)", false},                  // a denial
      {L"(A;OICIIO;FA;;;WD)", false},            // for children only
  };
  PSID owner = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(me.c_str(), &owner));
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW((base + c.Extra).c_str(), SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    EXPECT_EQ(AccessListOpensToOthers(dacl, owner), c.Open) << std::string(c.Extra.begin(), c.Extra.end());
    ::LocalFree(descriptor);
  }
  EXPECT_TRUE(AccessListOpensToOthers(nullptr, owner)) << "no list at all lets everyone in";
  ::LocalFree(owner);
}
#endif

}  // namespace
}  // namespace picserver
