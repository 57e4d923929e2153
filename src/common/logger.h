#pragma once
// The process-wide logger. Any thread may log; lines are formatted as
// "HH:MM:SS:zzz [message]:text" and written by one worker thread, so a logging thread
// never waits on a slow output.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

// The logger's level names are "message", "error", "warning", "hint" and "debug";
// every line of this system is written at Message.
enum class TLogLevel { Message, Error, Warning, Hint, Debug };

// Receives every formatted line, without line end, on the logger's worker thread.
// Implementations that touch a GUI must hop to their own thread.
class TLogAppender {
 public:
  virtual ~TLogAppender() = default;
  virtual void AppendLine(std::string_view line) = 0;
};

// Lines of a text page: what TStringsAppender writes into.
class TLinesTarget {
 public:
  virtual ~TLinesTarget() = default;
  virtual std::size_t LineCount() const = 0;
  virtual void ClearLines() = 0;
  virtual void AddLine(std::string_view line) = 0;
};

// Appends lines to a page, emptying the page first when it already holds more than
// MaxLines lines: a page holds at most MaxLines + 1 lines.
class TStringsAppender : public TLogAppender {
 public:
  explicit TStringsAppender(TLinesTarget& target, std::size_t maxLines = 50000) : FTarget(target), MaxLines(maxLines) {}
  void AppendLine(std::string_view line) override;

 private:
  TLinesTarget& FTarget;

 public:
  std::size_t MaxLines;
};

// A target that keeps the lines in memory; tests and headless log pages use it.
class TMemoryLines : public TLinesTarget {
 public:
  std::size_t LineCount() const override { return FLines.size(); }
  void ClearLines() override { FLines.clear(); }
  void AddLine(std::string_view line) override { FLines.emplace_back(line); }
  const std::vector<std::string>& Lines() const { return FLines; }

 private:
  std::vector<std::string> FLines;
};

class TSafeLogger {
 public:
  // The one logger of the process; it starts with no outputs but its appenders.
  static TSafeLogger& Instance();

  // msgType is a category such as "debug_output"; it does not appear in the line.
  void logMessage(std::string_view text, std::string_view msgType = {}, TLogLevel level = TLogLevel::Message);
  // The same, taking the text over: a line made for the log is queued without a copy.
  void logMessage(std::string&& text, std::string_view msgType = {}, TLogLevel level = TLogLevel::Message);
  void logMessage(const char* text, std::string_view msgType = {}, TLogLevel level = TLogLevel::Message) {
    logMessage(std::string_view(text), msgType, level);
  }

  // Outputs may be changed at any time from any thread.
  void SetConsoleOutput(bool on);
  // Writes lines to a dated file in dir (created when missing); an empty path closes it.
  // The file is "picserver-<node>_<date>.log" with a node name (so that the nodes of a
  // cluster that log to one place stay apart), else "picserver_<date>.log".
  void SetFileOutput(const std::filesystem::path& dir, std::string_view node = {});
  void AddAppender(std::shared_ptr<TLogAppender> appender);
  void RemoveAppender(const std::shared_ptr<TLogAppender>& appender);

  // The audit channel: lines (one JSON object each, made by common/audit.h) written by
  // the same worker, in order, to dir/audit.log, which is renamed to
  // audit_YYYY-MM-DD.log (the day it covered, local time) when the first line of a later
  // day arrives. An empty path closes it; lines sent while it is closed are dropped.
  void SetAuditOutput(const std::filesystem::path& dir);
  void AuditLine(std::string line);
  // Audit lines the file could not take (a full disk), since the start: never lost
  // silently. A failed write is cut off the file again, so that it holds whole lines
  // only; the first write that succeeds afterwards is preceded by a line telling how many
  // were lost, and the log says so too.
  std::uint64_t AuditLost() const;

  // Blocks until every line logged before the call has reached every output.
  void Flush();
  // Lines an output could not take (a full disk, say), since the start. They are lost to
  // that output; the others take them, and a failed output resumes with the next line,
  // telling first how many it lost. Never ends the process.
  std::uint64_t WriteFailures() const;

  TSafeLogger(const TSafeLogger&) = delete;
  TSafeLogger& operator=(const TSafeLogger&) = delete;

 private:
  TSafeLogger();
  ~TSafeLogger();
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// Shorthand for TSafeLogger::Instance().logMessage.
void logMessage(std::string_view text, std::string_view msgType = {}, TLogLevel level = TLogLevel::Message);
void logMessage(std::string&& text, std::string_view msgType = {}, TLogLevel level = TLogLevel::Message);
inline void logMessage(const char* text, std::string_view msgType = {}, TLogLevel level = TLogLevel::Message) {
  logMessage(std::string_view(text), msgType, level);
}

// Collects the lines logged while it lives (formatted lines, in order); for tests.
class TLogCapture {
 public:
  TLogCapture();
  ~TLogCapture();
  // Flushes the logger first, so every line logged before the call is included.
  std::vector<std::string> Lines();
  // The texts alone, without the time and level prefix.
  std::vector<std::string> Texts();

 private:
  struct Sink;
  std::shared_ptr<Sink> FSink;
};

}  // namespace picserver
