/*
 * Exercises TIniFile on real files below the temporary directory, where the process id in the
 * names keeps parallel runs apart. The tests cover look-ups and order across a save and a reload,
 * the order of flushes within Save, and a path that can be neither read nor written.
 */
#include "common/ini_file.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <vector>

#include "platform/file_sync.h"

namespace picserver {
namespace {

TEST(IniFile, ReadsKeysIgnoringCaseAndKeepsOrderOnSave) {
  auto file = std::filesystem::temp_directory_path() / ("ini-" + std::to_string(::getpid()) + ".ini");
  {
    std::ofstream out(file, std::ios::binary);
    // Mixes what Parse must cope with: a byte order mark, both kinds of line end, and blanks
    // around '='.
    out << "\xEF\xBB\xBF[DataBase]\r\nFile=127.0.0.1:RADEVEZEVOLocal\r\n\r\n[Table]\nPhotoListTableName = P2\n"
           "Zeta=1\nAlpha=2\n";
  }
  TIniFile ini(file);
  EXPECT_EQ(ini.ReadString("database", "FILE", ""), "127.0.0.1:RADEVEZEVOLocal");
  EXPECT_EQ(ini.ReadString("Table", "PhotoListTableName", "LC_PHOTOLIST"), "P2");
  EXPECT_EQ(ini.ReadString("Table", "PhotoUserTableName", "LC_USER"), "LC_USER");
  EXPECT_EQ(ini.ReadInteger("Table", "Zeta", 9), 1);
  // "P2" is not a number, so the default comes back although the key exists.
  EXPECT_EQ(ini.ReadInteger("Table", "PhotoListTableName", 9), 9);
  // Zeta must keep its place between the other two keys, while the new section goes to the end.
  ini.WriteString("Table", "Zeta", "中文");
  ini.WriteString("New", "Key", "v");
  ASSERT_TRUE(ini.Save());
  TIniFile again(file);
  EXPECT_EQ(again.Sections(), (std::vector<std::string>{"DataBase", "Table", "New"}));
  EXPECT_EQ(again.Keys("Table"), (std::vector<std::string>{"PhotoListTableName", "Zeta", "Alpha"}));
  EXPECT_EQ(again.ReadString("Table", "Zeta", ""), "中文");
  std::filesystem::remove(file);
}

// A power cut leaves the old settings or the new ones: the new text is on disk before it
// takes the name, and the name before Save returns.
TEST(IniFile, SaveFlushesTheTextThenTheNameAndLeavesNoTemporary) {
  const auto dir = std::filesystem::temp_directory_path() / ("ini-flush-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "Server.ini";
  std::vector<std::pair<TFlushKind, std::filesystem::path>> flushes;
  // The observer looks at the disk during the flush itself: the text is complete in the file being
  // flushed while Server.ini does not exist yet, which shows that the rename comes later.
  SetFlushObserver([&](TFlushKind kind, const std::filesystem::path& name) {
    flushes.emplace_back(kind, name);
    if (kind == TFlushKind::FileData) {
      std::ifstream in(name, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[Main]\r\nKey=new\r\n\r\n");
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  });
  TIniFile ini(file);
  ini.WriteString("Main", "Key", "new");
  ASSERT_TRUE(ini.Save());
  // The observer refers to local variables, so it is taken off before they go.
  SetFlushObserver({});
  auto temporary = file;
  temporary += ".tmp";
  EXPECT_EQ(flushes, (std::vector<std::pair<TFlushKind, std::filesystem::path>>{{TFlushKind::FileData, temporary},
                                                                                {TFlushKind::Directory, dir}}));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(TIniFile(file).ReadString("Main", "Key", ""), "new");

  // A file that cannot be written leaves the settings as they were.
  std::filesystem::create_directories(temporary);
  // A directory now holds the temporary file's name, so Save cannot write there and must leave
  // Server.ini untouched.
  ini.WriteString("Main", "Key", "lost");
  EXPECT_FALSE(ini.Save());
  EXPECT_EQ(TIniFile(file).ReadString("Main", "Key", ""), "new");
  std::filesystem::remove_all(dir);
}

TEST(IniFile, MissingFileGivesDefaults) {
  // The parent directory is missing too, so loading gives an empty document and Save has nowhere
  // to put its temporary file.
  TIniFile ini(std::filesystem::temp_directory_path() / "no-such-dir-x" / "a.ini");
  EXPECT_EQ(ini.ReadString("A", "B", "d"), "d");
  EXPECT_FALSE(ini.ReadBool("A", "B", false));
  EXPECT_FALSE(ini.Save());
}

}  // namespace
}  // namespace picserver
