#include "common/ini_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace picserver {
namespace {

TEST(IniFile, ReadsKeysIgnoringCaseAndKeepsOrderOnSave) {
  auto file = std::filesystem::temp_directory_path() / ("ini-" + std::to_string(::getpid()) + ".ini");
  {
    std::ofstream out(file, std::ios::binary);
    out << "\xEF\xBB\xBF[DataBase]\r\nFile=127.0.0.1:RADEVEZEVOLocal\r\n\r\n[Table]\nPhotoListTableName = P2\n"
           "Zeta=1\nAlpha=2\n";
  }
  TIniFile ini(file);
  EXPECT_EQ(ini.ReadString("database", "FILE", ""), "127.0.0.1:RADEVEZEVOLocal");
  EXPECT_EQ(ini.ReadString("Table", "PhotoListTableName", "LC_PHOTOLIST"), "P2");
  EXPECT_EQ(ini.ReadString("Table", "PhotoUserTableName", "LC_USER"), "LC_USER");
  EXPECT_EQ(ini.ReadInteger("Table", "Zeta", 9), 1);
  EXPECT_EQ(ini.ReadInteger("Table", "PhotoListTableName", 9), 9);
  ini.WriteString("Table", "Zeta", "中文");
  ini.WriteString("New", "Key", "v");
  ASSERT_TRUE(ini.Save());
  TIniFile again(file);
  EXPECT_EQ(again.Sections(), (std::vector<std::string>{"DataBase", "Table", "New"}));
  EXPECT_EQ(again.Keys("Table"), (std::vector<std::string>{"PhotoListTableName", "Zeta", "Alpha"}));
  EXPECT_EQ(again.ReadString("Table", "Zeta", ""), "中文");
  std::filesystem::remove(file);
}

TEST(IniFile, MissingFileGivesDefaults) {
  TIniFile ini(std::filesystem::temp_directory_path() / "no-such-dir-x" / "a.ini");
  EXPECT_EQ(ini.ReadString("A", "B", "d"), "d");
  EXPECT_FALSE(ini.ReadBool("A", "B", false));
  EXPECT_FALSE(ini.Save());
}

}  // namespace
}  // namespace picserver
