#pragma once
// Start-up of the desktop program: the application object, the start-up dialogs, the
// operator-message boxes of the catalogue, and the offscreen rendering of the window.

#include <QString>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/db_pool.h"

class QApplication;

namespace picserver {

class TDialogProvider;
class TfrmMain;

// The CJK face for Simplified Chinese first (the default under C.UTF-8 is the Japanese
// one), and no quitting when the window hides to the notification area.
void PrepareApplication(QApplication& app);

// The single-instance step: unless arguments start with exactly "-d", looks for another
// running copy of executable and asks whether to end it (No is the default). Yes asks
// that copy to end, without waiting; returns false when this process should end (No).
bool RunInstanceCheck(const std::vector<std::string>& arguments, const std::filesystem::path& executable,
                      TDialogProvider& dialogs);

// The first-run step with the input box "请输入或修改数据库连接信息" / "数据连接:", above
// which DatabasePromptText says what the data connection is for the home's driver;
// Cancel keeps the address shown. Returns whether the step ran.
QString DatabasePromptText(const std::filesystem::path& home);
bool RunDesktopFirstRun(const std::filesystem::path& home, TDialogProvider& dialogs);

// The catalogue's operator messages as non-blocking boxes on the GUI thread. Any thread
// may call it; a message that arrives after the provider is gone is dropped.
class TGuiOperatorNotifier : public TOperatorNotifier {
 public:
  explicit TGuiOperatorNotifier(std::weak_ptr<TDialogProvider> dialogs) : FDialogs(std::move(dialogs)) {}
  void Notify(const std::string& text) override;
  // Ends the event loop once control returns to it.
  void RequestEnd() override;
  // Whether RequestEnd was called; any thread.
  bool EndRequested() const { return FEndRequested; }

 private:
  std::weak_ptr<TDialogProvider> FDialogs;
  std::atomic<bool> FEndRequested{false};
};

// Shows the window and writes it to dir as PNG files: once as it opens, then once per tab
// of the settings group and of the main area. Returns the files written; an empty list
// when dir cannot be made or a file cannot be written.
QStringList RenderWindow(TfrmMain& window, const QString& dir);

// The whole program: picserver [-d] [--home DIR] [--upload-port N] [--browse-port N]
// [--render DIR]. Returns the exit code: 0 after an ordinary exit, 1 when start-up
// failed or the catalogue asked the program to end.
int RunDesktopProgram(int argc, char** argv);

}  // namespace picserver
