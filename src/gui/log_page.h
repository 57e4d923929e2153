#pragma once
// The log page: the shared logger's lines shown in a QPlainTextEdit.
//
// Lines arrive on the logger's worker thread; TLogPage hops each one to the GUI thread
// (queued, so their order is kept) and appends it there through a TStringsAppender,
// which empties the page when it already holds more than 50000 lines.

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/logger.h"

class QPlainTextEdit;

namespace picserver {

// The lines of a QPlainTextEdit. GUI thread only.
class TMemoLines : public TLinesTarget {
 public:
  explicit TMemoLines(QPlainTextEdit& memo) : FMemo(&memo) {}
  std::size_t LineCount() const override;
  void ClearLines() override;
  void AddLine(std::string_view line) override;

 private:
  QPointer<QPlainTextEdit> FMemo;
};

// Feeds memo from the shared logger while it lives; the logger stops calling it before
// its destructor returns. Must be created and destroyed on the GUI thread, and must not
// outlive memo.
class TLogPage : public QObject {
 public:
  explicit TLogPage(QPlainTextEdit& memo, std::size_t maxLines = 50000);
  ~TLogPage() override;

  // GUI thread: the appender's rule, as if the logger had delivered line.
  void AppendLine(std::string_view line);
  void Clear();
  TStringsAppender& Appender() { return FAppender; }

 private:
  class Bridge;
  TMemoLines FLines;
  TStringsAppender FAppender;
  std::shared_ptr<Bridge> FBridge;
};

}  // namespace picserver
