// The window tests need one QApplication for the whole run, offscreen.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/desktop_app.h"

int main(int argc, char** argv) {
  // Has to precede the QApplication constructor, which chooses the platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Filled only when this run made the directory, so one supplied from outside is not removed.
  std::string ownRuntimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    char pattern[] = "/tmp/picserver-xdg.XXXXXX";
    if (const char* dir = mkdtemp(pattern)) {
      ownRuntimeDir = dir;
      qputenv("XDG_RUNTIME_DIR", dir);
    }
  }
  int code = 0;
  {
    QApplication app(argc, argv);
    picserver::PrepareApplication(app);
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
  }
  // The block above has ended, so the QApplication is gone before its runtime directory.
  if (!ownRuntimeDir.empty()) {
    std::error_code ec;
    // With the error code, a failed removal neither throws nor changes the test result.
    std::filesystem::remove_all(ownRuntimeDir, ec);
  }
  return code;
}
