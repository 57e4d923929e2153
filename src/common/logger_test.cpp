/*
 * Drives the process-wide logger through its public calls, then inspects what came out: lines held
 * by a capture, a page kept in memory, and files read back from disk. The logger is one shared
 * object, so tests that open a file or audit output close it again with an empty path, and loss
 * counters are compared with a value taken beforehand. Writing happens on another thread, so files
 * are read after Flush. Scratch directories carry the process id, which keeps parallel runs apart.
 */
#include "common/logger.h"
#include <algorithm>
#include "common/audit.h"

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

namespace picserver {
namespace {

TEST(Logger, LineFormIsTimeLevelAndText) {
  TLogCapture capture;
  logMessage("Server:127.0.0.1");
  logMessage("size:1048576/0", "debug_output");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex form(R"(^\d\d:\d\d:\d\d:\d\d\d \[message\]:Server:127\.0\.0\.1$)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  // The category "debug_output" must leave no trace: the text comes back exactly as passed in.
  EXPECT_EQ(capture.Texts()[1], "size:1048576/0");
}

TEST(Logger, OtherLevelNames) {
  TLogCapture capture;
  logMessage("a", {}, TLogLevel::Error);
  logMessage("b", {}, TLogLevel::Warning);
  logMessage("c", {}, TLogLevel::Hint);
  logMessage("d", {}, TLogLevel::Debug);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" [error]:a"), std::string::npos);
  EXPECT_NE(lines[1].find(" [warning]:b"), std::string::npos);
  EXPECT_NE(lines[2].find(" [hint]:c"), std::string::npos);
  EXPECT_NE(lines[3].find(" [debug]:d"), std::string::npos);
}

// Threads may interleave freely, so the test follows one counter per thread: a lost, repeated or
// reordered line makes the number in the text differ from that thread's next expected value.
TEST(Logger, LinesFromManyThreadsKeepPerThreadOrder) {
  TLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) logMessage(std::to_string(t) + ":" + std::to_string(i));
    });
  // All threads are joined before the capture is read, since a flush covers just the lines logged
  // before it.
  for (auto& th : threads) th.join();
  auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 4000u);
  std::vector<int> next(8, 0);
  for (auto& text : texts) {
    int t = std::stoi(text.substr(0, text.find(':')));
    int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(StringsAppender, EmptiesPageWhenOverLimitAsNewLineArrives) {
  TMemoryLines page;
  TStringsAppender appender(page, 50000);
  for (int i = 0; i < 50001; ++i) appender.AppendLine("line " + std::to_string(i));
  EXPECT_EQ(page.LineCount(), 50001u);
  appender.AppendLine("the 50002nd");
  ASSERT_EQ(page.LineCount(), 1u);
  EXPECT_EQ(page.Lines()[0], "the 50002nd");
}

TEST(Logger, FileOutputWritesLines) {
  auto dir = std::filesystem::temp_directory_path() / ("logtest-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TSafeLogger::Instance().SetFileOutput(dir / "log");
  logMessage("into the file");
  TSafeLogger::Instance().Flush();
  // Closing the output keeps lines of later tests in this process out of a directory that is about
  // to be deleted.
  TSafeLogger::Instance().SetFileOutput({});
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "log")) {
    ++files;
    std::ifstream in(e.path());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("[message]:into the file\n"), std::string::npos) << all;
  }
  EXPECT_EQ(files, 1);
  std::filesystem::remove_all(dir);
}

// The nodes of a cluster may log into one directory: each node's file has its name.
TEST(Logger, FileNameCarriesTheNodeName) {
  auto dir = std::filesystem::temp_directory_path() / ("logtest-node-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The second round switches straight from one file to another without closing the output in
  // between.
  for (const char* node : {"", "node-2"}) {
    TSafeLogger::Instance().SetFileOutput(dir, node);
    logMessage(std::string("from ") + node);
    TSafeLogger::Instance().Flush();
  }
  TSafeLogger::Instance().SetFileOutput({});
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. After sorting, the node's file comes first because '-'
  // precedes '_' in ASCII.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("picserver-node-2_") && names[0].ends_with(".log")) << names[0];
  EXPECT_TRUE(names[1].starts_with("picserver_") && names[1].ends_with(".log")) << names[1];
  std::filesystem::remove_all(dir);
}

// A file output on a full device (here /dev/full, behind the dated file's name) loses
// its lines, counted, while the others take them and the process goes on.
TEST(Logger, AFullDeviceIsCountedNotFatal) {
  auto dir = std::filesystem::temp_directory_path() / ("logtest-full-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::time_t now = std::time(nullptr);
  // The link below must bear the very name the logger will open, so the date is taken in local
  // time as well.
  const std::tm local = fmt::localtime(now);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  std::filesystem::create_symlink("/dev/full", dir / (std::string("picserver_") + date + ".log"));
  TLogCapture capture;
  const std::uint64_t before = TSafeLogger::Instance().WriteFailures();
  TSafeLogger::Instance().SetFileOutput(dir);
  // More than the stream's buffer, so that writes reach the device, and flushes too.
  const std::string line(1000, 'x');
  for (int i = 0; i < 200; ++i) logMessage(line);
  TSafeLogger::Instance().Flush();
  logMessage("after the failures");
  TSafeLogger::Instance().Flush();
  TSafeLogger::Instance().SetFileOutput({});
  // Asks for growth rather than an exact number, as buffering decides which writes meet the full
  // device.
  EXPECT_GT(TSafeLogger::Instance().WriteFailures(), before);
  const auto texts = capture.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "after the failures");
  // 200 long lines plus the final one: the capture missed none, and no extra line about the
  // failure reached it.
  EXPECT_EQ(texts.size(), 201u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace picserver

namespace picserver {
namespace {

// Gives an empty list when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller.
std::vector<std::string> FileLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The audit channel: lines in order in audit.log; a file left from an earlier day is
// renamed to that day's name first; a full device loses lines counted, the file keeps
// whole lines, and the first line that gets through afterwards says how many were lost.
TEST(AuditChannel, LinesRotationAndCountedLoss) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("audittest-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The inner block closes the stream before the file is backdated; a write flushed later would
    // set the modification time back to now.
    std::ofstream old(dir / "audit.log");
    old << "{\"old\":1}\n";
  }
  fs::last_write_time(dir / "audit.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
  // Goes back the same 72 hours as the file's time, so that both fall on the same local day and
  // the expected file name matches.
  const std::time_t then = std::time(nullptr) - 3 * 24 * 3600;
  const std::tm local = fmt::localtime(then);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);

  auto& logger = TSafeLogger::Instance();
  logger.SetAuditOutput(dir);
  Audit({TAuditWho::Client("10.0.0.1"), "delete", "S\\B\\1.jpg", "AB"});
  Audit({TAuditWho::Task("cleaner"), "expire", "uploaded\\S\\B\\\"quoted\".jpg", "CD"});
  logger.Flush();
  EXPECT_EQ(FileLines(dir / (std::string("audit_") + day + ".log")), std::vector<std::string>{"{\"old\":1}"});
  auto lines = FileLines(dir / "audit.log");
  ASSERT_EQ(lines.size(), 2u);
  // Lines are parsed rather than compared as text, so field order does not matter and the
  // backslashes and quotes in the second path must survive escaping.
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["identity"], "10.0.0.1");
  EXPECT_EQ(first["command"], "delete");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["path"], "uploaded\\S\\B\\\"quoted\".jpg");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["address"], "");

  // A full disk, stood in for by /dev/full behind the file's name.
  logger.SetAuditOutput({});
  // The two good lines are set aside to make room for the link, and return later to show that new
  // lines are appended to them.
  fs::rename(dir / "audit.log", dir / "kept.log");
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  fs::create_symlink("/dev/full", dir / "audit.log");
  logger.SetAuditOutput(dir);
  const std::uint64_t lostBefore = logger.AuditLost();
  TLogCapture capture;
  for (int i = 0; i < 3; ++i) Audit({TAuditWho::Client("10.0.0.2"), "copy", "lost.jpg"});
  logger.Flush();
  // Unlike the ordinary log above, the audit channel is held to an exact count: three lines sent,
  // three lost.
  EXPECT_EQ(logger.AuditLost() - lostBefore, 3u);
  bool told = false;
  for (const auto& text : capture.Texts()) told = told || text.starts_with("审计日志写入失败:");
  EXPECT_TRUE(told);

  // Space again: the next line is preceded by the note of the loss.
  fs::remove(dir / "audit.log");
  // Removing audit.log took away the link, not the device. The output is not set again here, so
  // the next line arrives only if the logger opens the path anew after a failure.
  fs::rename(dir / "kept.log", dir / "audit.log");
  Audit({TAuditWho::Client("10.0.0.3"), "upload", "back.jpg"});
  logger.Flush();
  logger.SetAuditOutput({});
  lines = FileLines(dir / "audit.log");
  // Two kept lines, the note and the new line; the three lost ones are counted but not written
  // afterwards.
  ASSERT_EQ(lines.size(), 4u);
  auto note = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(note["command"], "lost");
  EXPECT_EQ(note["lost"], 3);
  EXPECT_EQ(nlohmann::json::parse(lines[3])["path"], "back.jpg");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace picserver
