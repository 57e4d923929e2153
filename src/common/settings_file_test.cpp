/*
 * Tests the settings reader against the real tables: each case writes a small ini file into a
 * temporary home, loads it, and compares the warnings and the values read back. Because the exact
 * warning texts are compared, a change to a rule's wording, a range or a list of choices in the
 * tables must be matched here. The last two tests call NearestName and ParseClockTime directly,
 * without a file.
 */
#include "common/settings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace picserver {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty home directory and removes it afterwards.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random name keeps test processes running at the same time out of each other's files.
    FHome = fs::temp_directory_path() / ("picserver-settings-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FHome);
  }
  void TearDown() override { fs::remove_all(FHome); }
  TSettingsFile Write(const TSettingsFileSpec& spec, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before InHome reads it. Opening truncates, so a later case for the same spec replaces the
    // earlier text.
    std::ofstream(FHome / std::string(spec.FileName), std::ios::binary) << text;
    return TSettingsFile::InHome(spec, FHome);
  }
  fs::path FHome;
};

// Each finding a person met: the warning names the key, the value and the rule, and the
// value reads as missing so that the reader's default stays in force.
TEST_F(SettingsFileTest, WrongKeysAndValuesAreWarnedAboutAndKeepTheDefault) {
  // Section and Key name the correct key even where Text misspells it: the misspelled value must
  // not reach the reader under the right name.
  struct TCase {
    const TSettingsFileSpec& Spec;
    std::string Text;
    std::string Section, Key;  // read afterwards: must be missing
    std::string Warning;       // the one warning, exactly
  } cases[] = {
      {PicserverdIniSpec(), "[Server]\nLisen=127.0.0.1\n", "Server", "Listen",
       "Lisen: unknown key; did you mean Listen?"},
      {PicserverdIniSpec(), "[Server]\nMaxFileSize=10MB\n", "Server", "MaxFileSize",
       "MaxFileSize: a whole number from 1 to 2147483647 ('10MB'); the default is kept"},
      {PicserverdIniSpec(), "[Server]\nMaxFileSize=0\n", "Server", "MaxFileSize",
       "MaxFileSize: a whole number from 1 to 2147483647 ('0'); the default is kept"},
      {PicserverdIniSpec(), "[Sever]\nListen=127.0.0.1\n", "Server", "Listen",
       "[Sever]: unknown section; its keys are not read; did you mean [Server]?"},
      {PicserverdIniSpec(), "[Server]\nSync=yes\n", "Server", "Sync",
       "Sync: 0, 1, true or false ('yes'); the default is kept"},
      {PicserverdIniSpec(), "[Server]\nListen=localhost\n", "Server", "Listen",
       "Listen: an IP address of this machine, or empty for every address ('localhost'); the default is kept"},
      {PicserverdIniSpec(), "[Server]\nCompletelyOther=1\n", "Server", "Listen", "CompletelyOther: unknown key"},
      {ServerIniSpec(), "[seExpireDays]\nValue=365\n", "seExpireDays", "Value",
       "[seExpireDays] Value: a whole number from 0 to 180 ('365'); the default is kept"},
      {ServerIniSpec(), "[teAutoRestart]\nEditValue=25:99\n", "teAutoRestart", "EditValue",
       "[teAutoRestart] EditValue: a time of day HH:MM or HH:MM:SS, 00:00:00 to 23:59:59 ('25:99'); the default is "
       "kept"},
      {ServerIniSpec(), "[seExpireDays]\nValeu=30\n", "seExpireDays", "Value",
       "[seExpireDays] Valeu: unknown key; did you mean Value?"},
      {SystemIniSpec(), "[DataBase]\nDriver=postgres\n", "DataBase", "Driver",
       "[DataBase] Driver: one of sqlite, postgresql, postgresql-odbc, mssql ('postgres'); the catalogue is not "
       "opened; "
       "did you mean postgresql?"},
      {SystemIniSpec(), "[DataBase]\nPort=five\n", "DataBase", "Port",
       "[DataBase] Port: a whole number from 1 to 65535 ('five'); the default is kept"},
      {SystemIniSpec(), "[Tables]\nPhotoListTableName=X\n", "Table", "PhotoListTableName",
       "[Tables]: unknown section; its keys are not read; did you mean [Table]?"},
  };
  for (const auto& c : cases) {
    const TSettingsFile file = Write(c.Spec, c.Text);
    EXPECT_TRUE(file.Exists());
    // An ASSERT, since the next line indexes the first warning and must not run when there is
    // none.
    ASSERT_EQ(file.Warnings().size(), 1u) << c.Text;
    EXPECT_EQ(file.Warnings()[0], c.Warning) << c.Text;
    EXPECT_FALSE(file.Find(c.Section, c.Key)) << c.Text;
    // No case writes 77, so getting it back shows that the default was used. This holds for keys
    // of every kind here, as a missing value never reaches the number parser.
    EXPECT_EQ(file.Integer(c.Section, c.Key, 77), 77) << c.Text;
  }
}

TEST_F(SettingsFileTest, GoodValuesAreTakenAsWrittenWhateverTheirCase) {
  struct TCase {
    const TSettingsFileSpec& Spec;
    std::string Text, Section, Key, Value;
  } cases[] = {
      {PicserverdIniSpec(), "[server]\nlisten=::1\n", "Server", "Listen", "::1"},
      {PicserverdIniSpec(), "[Server]\nMaxFileSize=2147483647\n", "Server", "MaxFileSize", "2147483647"},
      {PicserverdIniSpec(), "[Server]\nMetricsAllow=127.0.0.1, 10.0.0.0/8\n", "Server", "MetricsAllow",
       "127.0.0.1, 10.0.0.0/8"},
      {ServerIniSpec(), "[seExpireDays]\nValue=0\n", "seExpireDays", "Value", "0"},
      {ServerIniSpec(), "[teAutoRestart]\nEditValue=23:59:59\n", "teAutoRestart", "EditValue", "23:59:59"},
      {ServerIniSpec(), "[cbAutoClean]\nState=cbsChecked\n", "cbAutoClean", "State", "cbsChecked"},
      {ServerIniSpec(), "[cbAutoRestart]\nChecked=True\n", "cbAutoRestart", "Checked", "True"},
      {SystemIniSpec(), "[DataBase]\nDriver=PostgreSQL\n", "DataBase", "Driver", "PostgreSQL"},
      {SystemIniSpec(), "[DataBase]\nDriver=\n", "DataBase", "Driver", ""},
      {SystemIniSpec(), "[DataBase]\nFile=10.0.0.5:Pictures\n", "DataBase", "File", "10.0.0.5:Pictures"},
  };
  for (const auto& c : cases) {
    const TSettingsFile file = Write(c.Spec, c.Text);
    // The streamed part is evaluated only when the expectation fails, so Warnings()[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(file.Warnings().empty()) << c.Text << file.Warnings()[0];
    EXPECT_EQ(file.Find(c.Section, c.Key).value_or("(none)"), c.Value) << c.Text;
  }
  // The default is false, so true can only have come from the file.
  EXPECT_TRUE(Write(ServerIniSpec(), "[cbAutoRestart]\nChecked=1\n").Bool("cbAutoRestart", "Checked", false));
  // The plus sign is accepted by the rule and by the reader alike, as both parse with the same
  // function.
  EXPECT_EQ(Write(PicserverdIniSpec(), "[Server]\nMaxConnections=+12\n").Integer("Server", "MaxConnections", 0), 12);
}

TEST_F(SettingsFileTest, AMissingFileHoldsNothingAndWarnsOfNothing) {
  // Nothing was written to the home, so the file is absent rather than empty.
  const TSettingsFile file = TSettingsFile::InHome(PicserverdIniSpec(), FHome);
  EXPECT_FALSE(file.Exists());
  EXPECT_TRUE(file.Warnings().empty());
  EXPECT_EQ(file.String("Server", "Listen", "default"), "default");
}

// Every warning of a file, in file order, so that --check names all of them at once.
TEST_F(SettingsFileTest, SeveralFindingsAreAllReported) {
  // Five entries but three findings: Sync=1 is good, and X is covered by the warning for its
  // section.
  const TSettingsFile file =
      Write(PicserverdIniSpec(), "[Server]\nLisen=1.2.3.4\nMaxFileSize=10MB\nSync=1\n[Other]\nX=1\n");
  ASSERT_EQ(file.Warnings().size(), 3u);
  EXPECT_TRUE(file.Warnings()[0].starts_with("Lisen: "));
  EXPECT_TRUE(file.Warnings()[1].starts_with("MaxFileSize: "));
  // No suggestion follows, because the nearest known section is 4 edits from "Other" and only 2
  // are allowed.
  EXPECT_EQ(file.Warnings()[2], "[Other]: unknown section; its keys are not read");
  EXPECT_TRUE(file.Bool("Server", "Sync", false));
}

// A reader that asks for a key the table does not hold would read a setting no one checks.
TEST_F(SettingsFileTest, AReaderMayAskOnlyForKnownKeys) {
  const TSettingsFile file = Write(PicserverdIniSpec(), "[Server]\n");
  // The table is consulted before the file, so the exception does not depend on what the file
  // holds.
  EXPECT_THROW(file.Find("Server", "NoSuchKey"), std::logic_error);
  // This key exists in the table of System.ini, but each file answers only for its own. Raw skips
  // the value's rule, not this check.
  EXPECT_THROW(file.Raw("DataBase", "File"), std::logic_error);
}

// "Listne" and "Sink" sit at the limit of 2 edits. "MaxFilesize2" is 1 edit away, as letter case
// costs nothing. The empty name is 4 edits from "Sync", the shortest candidate, so it finds
// nothing.
TEST(NearestNameTest, SlipsFindTheirNameAndOtherWordsDoNot) {
  constexpr std::string_view known[] = {"Listen", "ListenPort", "MaxFileSize", "Sync"};
  struct TCase {
    std::string_view Name;
    std::optional<std::string> Nearest;
  } cases[] = {
      {"Lisen", "Listen"},
      {"Listne", "Listen"},
      {"MaxFilesize2", "MaxFileSize"},
      {"MaxSize", std::nullopt},
      {"Sink", "Sync"},
      {"Zzzz", std::nullopt},
      {"", std::nullopt},
      {"ListenPrt", "ListenPort"},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestName(c.Name, known), c.Nearest) << c.Name;
}

TEST(ClockTimeTest, OnlyTimesOfADay) {
  int h = -1, m = -1, s = -1;
  EXPECT_TRUE(ParseClockTime("7:05", h, m, s));
  // Packs the three outputs into one number: 7 * 10000 + 5 * 100 + 0 = 70500. The seconds started
  // at -1, so this also shows that leaving them out sets them to 0.
  EXPECT_EQ(h * 10000 + m * 100 + s, 70500);
  EXPECT_TRUE(ParseClockTime("23:59:59", h, m, s));
  // Covers hours and minutes out of range, a lone number, a fourth part, letters, trailing text
  // and empty text.
  for (const char* bad : {"25:99", "24:00", "12", "12:60", "1:2:3:4", "ab:cd", "12:00x", ""})
    EXPECT_FALSE(ParseClockTime(bad, h, m, s)) << bad;
}

}  // namespace
}  // namespace picserver
