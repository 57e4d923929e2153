#include "common/logger.h"

#include "common/thread_annotations.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"

namespace picserver {
namespace {

constexpr const char* kPattern = "%H:%M:%S:%e [%*]:%v";

spdlog::level::level_enum ToSpd(TLogLevel level) {
  switch (level) {
    case TLogLevel::Error:
      return spdlog::level::err;
    case TLogLevel::Warning:
      return spdlog::level::warn;
    case TLogLevel::Hint:
      return spdlog::level::trace;
    case TLogLevel::Debug:
      return spdlog::level::debug;
    case TLogLevel::Message:
      break;
  }
  return spdlog::level::info;
}

// Level names are compiled into libspdlog, so the system's own names come from a flag.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "message";
    switch (msg.level) {
      case spdlog::level::err:
        name = "error";
        break;
      case spdlog::level::warn:
        name = "warning";
        break;
      case spdlog::level::trace:
        name = "hint";
        break;
      case spdlog::level::debug:
        name = "debug";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& eol) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, eol);
  f->add_flag<LevelNameFlag>('*').set_pattern(kPattern);
  return f;
}

// Feeds the appenders. Its own lock, not base_sink's, so that the lock rule is checked;
// only the constructor sets the formatter.
class AppenderSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  AppenderSink() { set_formatter_(MakeFormatter("")); }

  void Add(std::shared_ptr<TLogAppender> a) {
    TMutexLock lock(FLock);
    FAppenders.push_back(std::move(a));
  }
  void Remove(const std::shared_ptr<TLogAppender>& a) {
    TMutexLock lock(FLock);
    std::erase(FAppenders, a);
  }

 protected:
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override { formatter_ = std::move(f); }
  void sink_it_(const spdlog::details::log_msg& msg) override {
    TMutexLock lock(FLock);
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    for (auto& a : FAppenders) a->AppendLine(line);
  }
  void flush_() override {}

 private:
  TMutex FLock;
  std::vector<std::shared_ptr<TLogAppender>> FAppenders GUARDED_BY(FLock);
};

// An output whose failures (a full disk, a file system gone read-only) are counted and
// swallowed: the logger is what reports the other failures, so its own must never end
// the process. A stream that failed is written again with the next line, which resumes
// the output once space returns; the first line that gets through is preceded by one
// telling how many were lost.
class TGuardedSink : public spdlog::sinks::sink {
 public:
  TGuardedSink(spdlog::sink_ptr inner, std::atomic<std::uint64_t>& failures)
      : FInner(std::move(inner)), FFailures(failures) {}

  void log(const spdlog::details::log_msg& msg) override {
    try {
      if (FLost > 0) {
        const std::string note = "日志写入失败,丢失 " + std::to_string(FLost) + " 行:" + FLastError;
        FInner->log(
            spdlog::details::log_msg(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::err, note));
        FLost = 0;
      }
      FInner->log(msg);
    } catch (const std::exception& e) {
      Failed(e.what());
    }
  }
  void flush() override {
    try {
      FInner->flush();
    } catch (const std::exception& e) {
      Failed(e.what());
    }
  }
  void set_pattern(const std::string& pattern) override { FInner->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    FInner->set_formatter(std::move(formatter));
  }

 private:
  void Failed(const char* what) {
    ++FLost;
    FFailures.fetch_add(1, std::memory_order_relaxed);
    FLastError = what;
  }

  spdlog::sink_ptr FInner;
  std::atomic<std::uint64_t>& FFailures;
  // The logger's worker alone writes and flushes (under the distributing sink's lock).
  std::uint64_t FLost = 0;
  std::string FLastError;
};

struct TRecord {
  spdlog::log_clock::time_point Time;
  spdlog::level::level_enum Level;
  std::string Text;
  bool Audit = false;  // a line for the audit file, not for the log's outputs
};

std::string LocalDay(std::time_t t) { return fmt::format("{:%Y-%m-%d}", fmt::localtime(t)); }

// The audit file: today's lines in audit.log, earlier days' in audit_DAY.log. A batch is
// appended in one write and flushed; a write that fails is cut off again and its lines
// counted as lost, so that the file keeps whole lines and a reader (jq) never meets half
// a one. Only the logger's worker writes; SetAuditOutput swaps files under FMutex.
class TAuditFile {
 public:
  explicit TAuditFile(std::filesystem::path dir) : FDir(std::move(dir)) {}
  ~TAuditFile() { Close(); }

  // lines: whole lines, each ending in '\n'. oFailure: set to the reason when this
  // write started a run of failures (for the log), else left alone.
  void Write(const std::string& lines, std::size_t count, std::time_t now, std::atomic<std::uint64_t>& lost,
             std::string& oFailure) {
    TMutexLock lock(FMutex);
    std::string text;
    if (FLost > 0) {
      const nlohmann::json note = {{"time", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now))},
                                   {"identity", "audit"},
                                   {"command", "lost"},
                                   {"lost", FLost},
                                   {"result", FLastError}};
      text = note.dump() + '\n';
    }
    text += lines;
    std::string error = Append(text, now);
    if (error.empty()) {
      FLost = 0;
      return;
    }
    if (FLost == 0) oFailure = error;
    FLost += count;
    FLastError = std::move(error);
    lost.fetch_add(count, std::memory_order_relaxed);
  }

 private:
  // Empty on success, else why not.
  std::string Append(const std::string& text, std::time_t now) REQUIRES(FMutex) {
    namespace fs = std::filesystem;
    const fs::path current = FDir / "audit.log";
    const std::string today = LocalDay(now);
    std::error_code ec;
    if (!FFile) {
      fs::create_directories(FDir, ec);
      // A file left by an earlier run on an earlier day belongs to that day.
      const auto written = fs::last_write_time(current, ec);
      if (!ec && fs::file_size(current, ec) > 0 && !ec)
        FDay = LocalDay(std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written)));
      else
        FDay = today;
    }
    if (FDay != today) {
      Close();
      fs::path target = FDir / ("audit_" + FDay + ".log");
      for (int n = 1; fs::exists(target, ec) && n < 1000; ++n) target = FDir / fmt::format("audit_{}.{}.log", FDay, n);
      fs::rename(current, target, ec);
      if (ec && fs::exists(current)) return "cannot rotate " + current.string() + ": " + ec.message();
      FDay = today;
    }
    if (!FFile) {
      FFile = OpenCFile(current, "ab");
      if (!FFile)
        return "cannot open " + current.string() + ": " + std::error_code(errno, std::generic_category()).message();
    }
    const auto before = fs::file_size(current, ec);
    const std::size_t wrote = std::fwrite(text.data(), 1, text.size(), FFile);
    const int error = errno;
    if (wrote == text.size() && std::fflush(FFile) == 0) return {};
    // Whatever part reached the file goes again, so that it ends with a whole line.
    Close();
    if (!ec) fs::resize_file(current, before, ec);
    return "cannot write " + current.string() + ": " +
           std::error_code(error != 0 ? error : EIO, std::generic_category()).message();
  }

  void Close() REQUIRES(FMutex) {
    if (FFile) std::fclose(FFile);
    FFile = nullptr;
  }

  TMutex FMutex;
  const std::filesystem::path FDir;
  std::FILE* FFile GUARDED_BY(FMutex) = nullptr;
  std::string FDay GUARDED_BY(FMutex);
  std::uint64_t FLost GUARDED_BY(FMutex) = 0;
  std::string FLastError GUARDED_BY(FMutex);
};

}  // namespace

void TStringsAppender::AppendLine(std::string_view line) {
  if (FTarget.LineCount() > MaxLines) FTarget.ClearLines();
  FTarget.AddLine(line);
}

// Lines are queued by the logging threads and written by one worker, in the order
// they were queued. Busy threads log thousands of lines a second, and waking the worker
// for each would cost every one of them a system call and the worker a wake-up; so the
// worker, once it has written a batch, lets the next one gather for a moment
// (kGatherTime) and is woken early only when the queue grows long or a flush is asked
// for. It goes back to sleep properly when a gathering finds nothing, and the first line
// after that wakes it. A full queue makes the logging thread wait rather than lose lines.
struct TSafeLogger::Impl {
  static constexpr std::size_t kWakeAt = 4096;
  static constexpr std::size_t kMaxQueued = 65536;
  static constexpr std::chrono::milliseconds kGatherTime{2};

  std::shared_ptr<spdlog::sinks::dist_sink_mt> Outputs;
  std::atomic<std::uint64_t> WriteFailures{0};
  std::atomic<std::uint64_t> AuditLost{0};
  std::shared_ptr<AppenderSink> Appenders;
  TMutex OutputMutex;
  std::shared_ptr<TAuditFile> Audit GUARDED_BY(OutputMutex);  // the worker takes a copy
  spdlog::sink_ptr Console GUARDED_BY(OutputMutex);
  spdlog::sink_ptr File GUARDED_BY(OutputMutex);

  TMutex QueueMutex;
  TCondition WorkerWake;  // the worker waits here
  TCondition Written;     // flushing and blocked logging threads wait here
  std::vector<TRecord> Queue GUARDED_BY(QueueMutex);
  std::uint64_t QueuedCount GUARDED_BY(QueueMutex) = 0;
  std::uint64_t WrittenCount GUARDED_BY(QueueMutex) = 0;  // reached every output
  bool WorkerIdle GUARDED_BY(QueueMutex) = false;         // waits for a first line
  bool FlushWanted GUARDED_BY(QueueMutex) = false;
  std::thread Worker;

  void Push(TRecord record) {
    bool wake;
    {
      TMutexLock lock(QueueMutex);
      Written.Wait(lock, [&]() REQUIRES(QueueMutex) { return Queue.size() < kMaxQueued; });
      Queue.push_back(std::move(record));
      ++QueuedCount;
      wake = WorkerIdle || Queue.size() == kWakeAt;
    }
    if (wake) WorkerWake.NotifyOne();
  }

  void Flush() {
    TMutexLock lock(QueueMutex);
    const std::uint64_t target = QueuedCount;
    FlushWanted = true;
    WorkerWake.NotifyOne();
    Written.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(QueueMutex) { return WrittenCount >= target; });
  }

  void WriteAudit(const std::string& lines, std::size_t count);

  void Run() {
    std::vector<TRecord> batch;
    TMutexLock lock(QueueMutex);
    for (;;) {
      while (Queue.empty() && !FlushWanted) {
        WorkerIdle = true;
        WorkerWake.Wait(lock);
        WorkerIdle = false;
      }
      batch.swap(Queue);
      FlushWanted = false;
      lock.Unlock();
      std::string audit;
      std::size_t auditCount = 0;
      for (const TRecord& record : batch) {
        if (record.Audit) {
          audit += record.Text;
          audit += '\n';
          ++auditCount;
          continue;
        }
        const spdlog::details::log_msg msg(record.Time, spdlog::source_loc{}, "picserver", record.Level, record.Text);
        Outputs->log(msg);
        // An appender that throws loses its line, not the worker.
        try {
          Appenders->log(msg);
        } catch (const std::exception&) {
          WriteFailures.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (auditCount > 0) WriteAudit(audit, auditCount);
      // Written out before the worker rests, so that a file shows a burst's lines soon
      // after it ends rather than when the stream's buffer fills.
      Outputs->flush();
      lock.Lock();
      WrittenCount += batch.size();
      batch.clear();
      Written.NotifyAll();
      WorkerWake.WaitFor(lock, kGatherTime,
                         [&]() REQUIRES(QueueMutex) { return FlushWanted || Queue.size() >= kWakeAt; });
    }
  }
};

void TSafeLogger::Impl::WriteAudit(const std::string& lines, std::size_t count) {
  std::shared_ptr<TAuditFile> file;
  {
    TMutexLock lock(OutputMutex);
    file = Audit;
  }
  if (!file) return;
  std::string failure;
  file->Write(lines, count, std::time(nullptr), AuditLost, failure);
  if (failure.empty()) return;
  // Straight to the outputs: the worker cannot queue a line for itself.
  const std::string text = "审计日志写入失败:" + failure;
  const spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{}, "picserver", spdlog::level::err,
                                     text);
  Outputs->log(msg);
  try {
    Appenders->log(msg);
  } catch (const std::exception&) {
    WriteFailures.fetch_add(1, std::memory_order_relaxed);
  }
}

TSafeLogger::TSafeLogger() : FImpl(std::make_unique<Impl>()) {
  FImpl->Outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  FImpl->Appenders = std::make_shared<AppenderSink>();
  FImpl->Outputs->set_formatter(MakeFormatter("\n"));
  // Never joined: the logger lives as long as the process.
  FImpl->Worker = std::thread([impl = FImpl.get()] { impl->Run(); });
  FImpl->Worker.detach();
}

TSafeLogger::~TSafeLogger() { Flush(); }

TSafeLogger& TSafeLogger::Instance() {
  // Never destroyed: threads may still log while static objects go away at exit.
  static TSafeLogger* logger = new TSafeLogger();
  return *logger;
}

void TSafeLogger::logMessage(std::string_view text, std::string_view, TLogLevel level) {
  FImpl->Push(TRecord{spdlog::log_clock::now(), ToSpd(level), std::string(text)});
}

void TSafeLogger::logMessage(std::string&& text, std::string_view, TLogLevel level) {
  FImpl->Push(TRecord{spdlog::log_clock::now(), ToSpd(level), std::move(text)});
}

void TSafeLogger::SetConsoleOutput(bool on) {
  TMutexLock lock(FImpl->OutputMutex);
  if (FImpl->Console) FImpl->Outputs->remove_sink(FImpl->Console);
  FImpl->Console.reset();
  if (on) {
    FImpl->Console =
        std::make_shared<TGuardedSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>(), FImpl->WriteFailures);
    FImpl->Console->set_formatter(MakeFormatter("\n"));
    FImpl->Outputs->add_sink(FImpl->Console);
  }
}

void TSafeLogger::SetFileOutput(const std::filesystem::path& dir, std::string_view node) {
  TMutexLock lock(FImpl->OutputMutex);
  if (FImpl->File) FImpl->Outputs->remove_sink(FImpl->File);
  FImpl->File.reset();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string name = "picserver";
  if (!node.empty()) {
    name += '-';
    name += node;
  }
  try {
    FImpl->File = std::make_shared<TGuardedSink>(
        std::make_shared<spdlog::sinks::daily_file_sink_mt>((dir / (name + ".log")).string(), 0, 0),
        FImpl->WriteFailures);
  } catch (const std::exception&) {
    // The file cannot be opened (a full disk, no permission): the other outputs go on.
    FImpl->WriteFailures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  FImpl->File->set_formatter(MakeFormatter("\n"));
  FImpl->Outputs->add_sink(FImpl->File);
}

void TSafeLogger::SetAuditOutput(const std::filesystem::path& dir) {
  std::shared_ptr<TAuditFile> file = dir.empty() ? nullptr : std::make_shared<TAuditFile>(dir);
  TMutexLock lock(FImpl->OutputMutex);
  FImpl->Audit = std::move(file);
}

void TSafeLogger::AuditLine(std::string line) {
  FImpl->Push(TRecord{spdlog::log_clock::now(), spdlog::level::info, std::move(line), true});
}

std::uint64_t TSafeLogger::AuditLost() const { return FImpl->AuditLost.load(std::memory_order_relaxed); }

void TSafeLogger::AddAppender(std::shared_ptr<TLogAppender> appender) {
  if (appender) FImpl->Appenders->Add(std::move(appender));
}

void TSafeLogger::RemoveAppender(const std::shared_ptr<TLogAppender>& appender) { FImpl->Appenders->Remove(appender); }

void TSafeLogger::Flush() { FImpl->Flush(); }

std::uint64_t TSafeLogger::WriteFailures() const { return FImpl->WriteFailures.load(std::memory_order_relaxed); }

void logMessage(std::string_view text, std::string_view msgType, TLogLevel level) {
  TSafeLogger::Instance().logMessage(text, msgType, level);
}

void logMessage(std::string&& text, std::string_view msgType, TLogLevel level) {
  TSafeLogger::Instance().logMessage(std::move(text), msgType, level);
}

struct TLogCapture::Sink : TLogAppender {
  TMutex Mutex;
  std::vector<std::string> Lines GUARDED_BY(Mutex);
  void AppendLine(std::string_view line) override {
    TMutexLock lock(Mutex);
    Lines.emplace_back(line);
  }
};

TLogCapture::TLogCapture() : FSink(std::make_shared<Sink>()) {
  TSafeLogger::Instance().Flush();
  TSafeLogger::Instance().AddAppender(FSink);
}

TLogCapture::~TLogCapture() { TSafeLogger::Instance().RemoveAppender(FSink); }

std::vector<std::string> TLogCapture::Lines() {
  TSafeLogger::Instance().Flush();
  TMutexLock lock(FSink->Mutex);
  return FSink->Lines;
}

std::vector<std::string> TLogCapture::Texts() {
  std::vector<std::string> texts;
  for (auto& line : Lines()) {
    // "HH:MM:SS:zzz [level]:" ends at the first "]:".
    auto pos = line.find("]:");
    texts.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
  }
  return texts;
}

}  // namespace picserver
