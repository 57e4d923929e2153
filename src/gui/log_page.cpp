#include "gui/log_page.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

#include <string>

namespace picserver {

std::size_t TMemoLines::LineCount() const {
  if (!FMemo || FMemo->document()->isEmpty()) return 0;
  return static_cast<std::size_t>(FMemo->document()->blockCount());
}

void TMemoLines::ClearLines() {
  if (FMemo) FMemo->clear();
}

void TMemoLines::AddLine(std::string_view line) {
  if (!FMemo) return;
  FMemo->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}

// The part the logger holds; it runs on the logger's worker thread.
class TLogPage::Bridge : public TLogAppender {
 public:
  explicit Bridge(TLogPage* page) : FPage(page) {}
  void AppendLine(std::string_view line) override {
    // FPage stays valid here: the page removes this appender, which waits for a running
    // AppendLine, before it dies; a queued call to a dead page is dropped by Qt.
    QMetaObject::invokeMethod(
        FPage, [page = FPage, text = std::string(line)] { page->AppendLine(text); }, Qt::QueuedConnection);
  }

 private:
  TLogPage* FPage;
};

TLogPage::TLogPage(QPlainTextEdit& memo, std::size_t maxLines)
    : FLines(memo), FAppender(FLines, maxLines), FBridge(std::make_shared<Bridge>(this)) {
  TSafeLogger::Instance().AddAppender(FBridge);
}

TLogPage::~TLogPage() { TSafeLogger::Instance().RemoveAppender(FBridge); }

void TLogPage::AppendLine(std::string_view line) { FAppender.AppendLine(line); }

void TLogPage::Clear() { FLines.ClearLines(); }

}  // namespace picserver
