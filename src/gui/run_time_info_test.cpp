/*
 * Checks the panel's texts without a display or a running server. Table-driven cases cover the run
 * time and byte size splits, mostly at their boundaries, and two tests run FormatMonitorTexts on
 * hand-made readings. These pass no translator, so the expected strings are the Chinese originals,
 * and changing a format's wording means changing them here as well.
 */
#include "gui/run_time_info.h"

#include <gtest/gtest.h>

#include "gui/monitor_text.h"

namespace picserver {
namespace {

constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
constexpr std::int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;

// The expected texts keep the trailing space that follows each unit. 999 ms past a full second
// must not round up, and a zero part in the middle is left out, as the hours are in "1 d 5 m 3 s
// ".
TEST(RunTimeInfo, ElapsedTimeText) {
  const struct {
    std::int64_t Milliseconds;
    const char* Text;
  } cases[] = {
      {0, ""},
      {999, ""},
      {-5 * kSecond, ""},  // a clock set back
      {10 * kSecond, "10 s "},
      {10 * kSecond + 999, "10 s "},
      {kDay + 2 * kSecond, "1 d 2 s "},
      {kDay + 5 * kMinute + 3 * kSecond, "1 d 5 m 3 s "},
      {3 * kHour, "3 h "},
      {59 * kMinute + 59 * kSecond + 999, "59 m 59 s "},
      {400 * kDay + 23 * kHour + 59 * kMinute + 59 * kSecond, "400 d 23 h 59 m 59 s "},
  };
  // The input is streamed into the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(TRunTimeINfoTools::FormatRunTime(c.Milliseconds), c.Text) << c.Milliseconds;
}

TEST(RunTimeInfo, RunTimeCountsFromProcessStart) {
  // The tests run well within a day of the process's start, and ProcessStartTime was set
  // before main: the text has no day part and is never negative.
  const std::string text = TRunTimeINfoTools::GetRunTimeINfo();
  // The day part is the one checked because it cannot appear in a short run, while the exact
  // seconds depend on timing.
  EXPECT_EQ(text.find(" d "), std::string::npos) << text;
  EXPECT_LE(ProcessStartTime, std::chrono::system_clock::now());
}

// Unlike the run time, zero parts are written out here. TiB - 1 puts 1023 in every lower unit,
// which shows that each carries at 1024, and 2000 TiB shows that the terabytes do not wrap.
TEST(RunTimeInfo, ByteSizeText) {
  const struct {
    std::int64_t Bytes;
    const char* Text;
  } cases[] = {
      {0, "0 TB, 0 GB, 0 MB, 0 KB, 0 B"},
      {1023, "0 TB, 0 GB, 0 MB, 0 KB, 1023 B"},
      {1536, "0 TB, 0 GB, 0 MB, 1 KB, 512 B"},
      {GiB, "0 TB, 1 GB, 0 MB, 0 KB, 0 B"},
      {5 * GiB + 3 * MiB + 7, "0 TB, 5 GB, 3 MB, 0 KB, 7 B"},
      {TiB - 1, "0 TB, 1023 GB, 1023 MB, 1023 KB, 1023 B"},
      {3 * TiB + 2 * GiB + KiB, "3 TB, 2 GB, 0 MB, 1 KB, 0 B"},
      {2000 * TiB, "2000 TB, 0 GB, 0 MB, 0 KB, 0 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(TRunTimeINfoTools::TransByteSize(c.Bytes), c.Text) << c.Bytes;
}

// A default-constructed reading has all counters at zero and Active false, so this pins each
// text's wording and number format apart from any arithmetic.
TEST(MonitorText, ReadingOfAServerNeverStarted) {
  const TMonitorTexts t = FormatMonitorTexts(TMonitorReading{}, 0, "");
  EXPECT_EQ(t.svrState, "关闭");
  EXPECT_EQ(t.PostRecvINfo, "投递:0, 回应:0, 剩余:0 速度(每秒处理个数):0");
  EXPECT_EQ(t.Send, "投递:0, 回应:0, 剩余:0 速度(每秒处理个数):0");
  EXPECT_EQ(t.RecvdSize, "0 TB, 0 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(t.SentSize, "0 TB, 0 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(t.SendRequest, "创建:0, 借出:0, 还回:0");
  EXPECT_EQ(t.SendQueue, "压入/弹出/完成/终止:0, 0, 0, 0");
  EXPECT_EQ(t.AcceptEx, "创建:0, 投递:0, 回应:0");
  EXPECT_EQ(t.SocketHandle, "创建:0, 销毁:0");
  EXPECT_EQ(t.ContextInfo, "创建:0, 借出:0, 还回:0");
  EXPECT_EQ(t.OnlineCounter, "0(max.:0)");
  EXPECT_EQ(t.WorkerCount, "0");
  EXPECT_EQ(t.RunTimeINfo, "");
  EXPECT_EQ(t.PCInfo, "工作设置(内存):0.00 kB");
}

// Within each text the counters have different values, so two swapped arguments in
// FormatMonitorTexts would change the string and fail the test.
TEST(MonitorText, EachCounterLandsInItsPlace) {
  TMonitorReading r;
  r.Active = true;
  r.ClientCount = 3;
  r.WorkerCount = 7;
  r.PostWSARecvCounter = 10, r.ResponseWSARecvCounter = 12, r.Speed_WSARecvResponse = 250;
  r.PostWSASendCounter = 9, r.ResponseWSASendCounter = 4, r.Speed_WSASendResponse = 33;
  // The sizes differ as well: 1536 bytes splits into 1 KB and 512 B, while GiB fills only the GB
  // part, so exchanged directions would show.
  r.RecvSize = 1536, r.SentSize = GiB;
  r.PushSendQueueCounter = 21, r.PostSendObjectCounter = 22, r.ResponseSendObjectCounter = 23,
  r.SendRequestAbortCounter = 24;
  r.SendRequestCreateCounter = 31, r.SendRequestOutCounter = 32, r.SendRequestReturnCounter = 33;
  r.AcceptExObjectCounter = 41, r.PostWSAAcceptExCounter = 42, r.ResponseWSAAcceptExCounter = 43;
  r.HandleCreateCounter = 51, r.HandleDestroyCounter = 52;
  r.ContextCreateCounter = 61, r.ContextOutCounter = 62, r.ContextReturnCounter = 63;
  r.MaxOnlineCount = 8;
  // 1536 * 1024 + 512 bytes is 1536.5 kB, which tests both the division by 1024 and the two
  // decimals. The run time is passed as finished text and must come back unchanged.
  const TMonitorTexts t = FormatMonitorTexts(r, 1536 * 1024 + 512, "1 d 2 s ");
  EXPECT_EQ(t.svrState, "开启");
  // Completed can run ahead of posted in one reading: the difference goes negative.
  EXPECT_EQ(t.PostRecvINfo, "投递:10, 回应:12, 剩余:-2 速度(每秒处理个数):250");
  EXPECT_EQ(t.Send, "投递:9, 回应:4, 剩余:5 速度(每秒处理个数):33");
  EXPECT_EQ(t.RecvdSize, "0 TB, 0 GB, 0 MB, 1 KB, 512 B");
  EXPECT_EQ(t.SentSize, "0 TB, 1 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(t.SendQueue, "压入/弹出/完成/终止:21, 22, 23, 24");
  EXPECT_EQ(t.SendRequest, "创建:31, 借出:32, 还回:33");
  EXPECT_EQ(t.AcceptEx, "创建:41, 投递:42, 回应:43");
  EXPECT_EQ(t.SocketHandle, "创建:51, 销毁:52");
  EXPECT_EQ(t.ContextInfo, "创建:61, 借出:62, 还回:63");
  EXPECT_EQ(t.OnlineCounter, "3(max.:8)");
  EXPECT_EQ(t.WorkerCount, "7");
  EXPECT_EQ(t.RunTimeINfo, "1 d 2 s ");
  EXPECT_EQ(t.PCInfo, "工作设置(内存):1536.50 kB");
}

}  // namespace
}  // namespace picserver
