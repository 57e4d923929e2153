#include "common/logger.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace picserver {
namespace {

constexpr const char* kPattern = "%H:%M:%S:%e [%*]:%v";

spdlog::level::level_enum ToSpd(TLogLevel level) {
  switch (level) {
    case TLogLevel::Error: return spdlog::level::err;
    case TLogLevel::Warning: return spdlog::level::warn;
    case TLogLevel::Hint: return spdlog::level::trace;
    case TLogLevel::Debug: return spdlog::level::debug;
    case TLogLevel::Message: break;
  }
  return spdlog::level::info;
}

// Level names are compiled into libspdlog, so the system's own names come from a flag.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "message";
    switch (msg.level) {
      case spdlog::level::err: name = "error"; break;
      case spdlog::level::warn: name = "warning"; break;
      case spdlog::level::trace: name = "hint"; break;
      case spdlog::level::debug: name = "debug"; break;
      default: break;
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

// Feeds the appenders; also marks flushes so Flush() can wait for the worker.
class AppenderSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppenderSink() { set_formatter_(MakeFormatter("")); }

  void Add(std::shared_ptr<TLogAppender> a) {
    std::lock_guard lock(mutex_);
    FAppenders.push_back(std::move(a));
  }
  void Remove(const std::shared_ptr<TLogAppender>& a) {
    std::lock_guard lock(mutex_);
    std::erase(FAppenders, a);
  }
  std::uint64_t Flushes() {
    std::lock_guard lock(FFlushMutex);
    return FFlushCount;
  }
  bool WaitFlushAfter(std::uint64_t seen) {
    std::unique_lock lock(FFlushMutex);
    return FFlushed.wait_for(lock, std::chrono::seconds(10), [&] { return FFlushCount > seen; });
  }

 protected:
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override { formatter_ = std::move(f); }
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    for (auto& a : FAppenders) a->AppendLine(line);
  }
  void flush_() override {
    std::lock_guard lock(FFlushMutex);
    ++FFlushCount;
    FFlushed.notify_all();
  }

 private:
  std::vector<std::shared_ptr<TLogAppender>> FAppenders;  // guarded by mutex_
  std::mutex FFlushMutex;
  std::condition_variable FFlushed;
  std::uint64_t FFlushCount = 0;  // guarded by FFlushMutex
};

}  // namespace

void TStringsAppender::AppendLine(std::string_view line) {
  if (FTarget.LineCount() > MaxLines) FTarget.ClearLines();
  FTarget.AddLine(line);
}

struct TSafeLogger::Impl {
  std::shared_ptr<spdlog::details::thread_pool> Pool;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> Outputs;
  std::shared_ptr<AppenderSink> Appenders;
  std::shared_ptr<spdlog::async_logger> Logger;
  std::mutex OutputMutex;
  spdlog::sink_ptr Console;  // guarded by OutputMutex
  spdlog::sink_ptr File;     // guarded by OutputMutex
};

TSafeLogger::TSafeLogger() : FImpl(std::make_unique<Impl>()) {
  // One worker keeps lines in the order they were queued; a full queue makes the
  // logging thread wait rather than lose lines.
  FImpl->Pool = std::make_shared<spdlog::details::thread_pool>(65536, 1);
  FImpl->Outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  FImpl->Appenders = std::make_shared<AppenderSink>();
  spdlog::sinks_init_list sinks{FImpl->Outputs, FImpl->Appenders};
  FImpl->Logger = std::make_shared<spdlog::async_logger>("picserver", sinks, FImpl->Pool,
                                                         spdlog::async_overflow_policy::block);
  FImpl->Logger->set_level(spdlog::level::trace);
  FImpl->Outputs->set_formatter(MakeFormatter("\n"));
}

TSafeLogger::~TSafeLogger() { Flush(); }

TSafeLogger& TSafeLogger::Instance() {
  // Never destroyed: threads may still log while static objects go away at exit.
  static TSafeLogger* logger = new TSafeLogger();
  return *logger;
}

void TSafeLogger::logMessage(std::string_view text, std::string_view, TLogLevel level) {
  FImpl->Logger->log(ToSpd(level), "{}", text);
}

void TSafeLogger::SetConsoleOutput(bool on) {
  std::lock_guard lock(FImpl->OutputMutex);
  if (FImpl->Console) FImpl->Outputs->remove_sink(FImpl->Console);
  FImpl->Console.reset();
  if (on) {
    FImpl->Console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    FImpl->Console->set_formatter(MakeFormatter("\n"));
    FImpl->Outputs->add_sink(FImpl->Console);
  }
}

void TSafeLogger::SetFileOutput(const std::filesystem::path& dir) {
  std::lock_guard lock(FImpl->OutputMutex);
  if (FImpl->File) FImpl->Outputs->remove_sink(FImpl->File);
  FImpl->File.reset();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  FImpl->File = std::make_shared<spdlog::sinks::daily_file_sink_mt>((dir / "picserver.log").string(), 0, 0);
  FImpl->File->set_formatter(MakeFormatter("\n"));
  FImpl->Outputs->add_sink(FImpl->File);
}

void TSafeLogger::AddAppender(std::shared_ptr<TLogAppender> appender) {
  if (appender) FImpl->Appenders->Add(std::move(appender));
}

void TSafeLogger::RemoveAppender(const std::shared_ptr<TLogAppender>& appender) {
  FImpl->Appenders->Remove(appender);
}

void TSafeLogger::Flush() {
  auto seen = FImpl->Appenders->Flushes();
  FImpl->Logger->flush();
  FImpl->Appenders->WaitFlushAfter(seen);
}

void logMessage(std::string_view text, std::string_view msgType, TLogLevel level) {
  TSafeLogger::Instance().logMessage(text, msgType, level);
}

struct TLogCapture::Sink : TLogAppender {
  std::mutex Mutex;
  std::vector<std::string> Lines;
  void AppendLine(std::string_view line) override {
    std::lock_guard lock(Mutex);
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
  std::lock_guard lock(FSink->Mutex);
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
