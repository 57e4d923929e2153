/*
 * Exercises the start-up steps on real files in temporary directories, checking results by reading
 * the files back. The first-run test is one sequence on a single home: new home, second call, then
 * marker deleted, so its blocks depend on their order. Each test removes its directories at its
 * end.
 */
#include "shell/startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/ini_file.h"
#include "shell/testing/host_test_support.h"

namespace picserver {
namespace {
namespace fs = std::filesystem;
using testing::At;
using testing::Contains;
using testing::MakeTempDir;
using testing::ResourceDir;

std::string ReadAll(const fs::path& p) {
  // Binary mode keeps line ends as they are on every platform, so the comparison is byte for byte.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Startup, OnlyAnExactFirstDashDSkipsTheCheck) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(SkipsInstanceCheck(Args{"-d"}));
  EXPECT_TRUE(SkipsInstanceCheck(Args{"-d", "--home", "x"}));
  // Near misses: wrong case, another switch character, wrong position, extra characters. Args{}
  // covers the empty list, where front() must not be called, and Args{""} a list whose first
  // argument is empty.
  for (const Args& args :
       {Args{}, Args{"-D"}, Args{"/d"}, Args{"--home", "x", "-d"}, Args{"-d2"}, Args{" -d"}, Args{"--d"}, Args{""}})
    EXPECT_FALSE(SkipsInstanceCheck(args)) << (args.empty() ? "(none)" : args.front());
}

TEST(Startup, FirstRunWritesTheAddressAndTheMarkerOnce) {
  const fs::path home = MakeTempDir("first");
  std::string shown;
  // The prompt records what it was shown and returns something else, so the test can tell the
  // default offered from the address stored.
  EXPECT_TRUE(RunFirstRunStep(home, [&](const std::string& current) {
    shown = current;
    return std::string("db.example:Pictures");
  }));
  EXPECT_EQ(shown, "127.0.0.1:RADEVEZEVOLocal");
  EXPECT_EQ(TIniFile(home / "System.ini").ReadString("DataBase", "File", ""), "db.example:Pictures");
  EXPECT_EQ(TIniFile(home / "System.ini").ReadString("DataBase", "Driver", ""), "sqlite") << "a new home says so";
  EXPECT_TRUE(fs::exists(home / "firstrun"));

  // A System.ini that was there (a Windows program's, without Driver) keeps its lack of one.
  const fs::path old = MakeTempDir("first-old");
  std::ofstream(old / "System.ini") << "[DataBase]\r\nFile=10.0.0.5:Pictures\r\n";
  // A null prompt stands for a start without a question: the stored address must come through
  // unchanged.
  EXPECT_TRUE(RunFirstRunStep(old, nullptr));
  EXPECT_EQ(TIniFile(old / "System.ini").ReadString("DataBase", "File", ""), "10.0.0.5:Pictures");
  EXPECT_FALSE(TIniFile(old / "System.ini").Find("DataBase", "Driver"));
  fs::remove_all(old);

  // The marker from the first call is still there, so the step must return before it reaches the
  // prompt.
  bool asked = false;
  EXPECT_FALSE(RunFirstRunStep(home, [&](const std::string& current) {
    asked = true;
    return current;
  }));
  EXPECT_FALSE(asked);

  // Deleting the marker brings the step back once, showing the stored address; keys
  // written by others survive.
  TIniFile ini(home / "System.ini");
  // A key outside [DataBase] shows that the step's save rewrites the file without dropping other
  // sections.
  ini.WriteString("Table", "PhotoListTableName", "LC_PHOTOLIST");
  ASSERT_TRUE(ini.Save());
  fs::remove(home / "firstrun");
  EXPECT_TRUE(RunFirstRunStep(home, [&](const std::string& current) {
    shown = current;
    return current;
  }));
  EXPECT_EQ(shown, "db.example:Pictures");
  EXPECT_EQ(TIniFile(home / "System.ini").ReadString("Table", "PhotoListTableName", ""), "LC_PHOTOLIST");
  fs::remove_all(home);
}

TEST(Startup, ProvisionCopiesOnlyMissingFiles) {
  const fs::path program = MakeTempDir("program");
  // The home lies inside the program directory, so one remove_all clears both. Its own entry
  // there, "home", does not match the picsql*.txt pattern.
  const fs::path home = program / "home" / "nested";
  for (const char* name : {"System.ini", "unDataBase.Connection", "picsql.txt", "picsql.sqlite.txt", "other.txt"})
    std::ofstream(program / name) << "program " << name;
  fs::create_directories(home);
  // Different content from the program's copy, so an overwrite would show in the check for "mine"
  // below.
  std::ofstream(home / "System.ini") << "mine";

  auto copied = ProvisionHome(program, home);
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"picsql.sqlite.txt", "picsql.txt", "unDataBase.Connection"}));
  EXPECT_EQ(ReadAll(home / "System.ini"), "mine");
  EXPECT_EQ(ReadAll(home / "picsql.txt"), "program picsql.txt");
  EXPECT_FALSE(fs::exists(home / "other.txt"));
  EXPECT_TRUE(ProvisionHome(program, program).empty()) << "the program directory as home";
  fs::remove_all(program);
}

}  // namespace
}  // namespace picserver
