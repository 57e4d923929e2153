// The window tests need one QApplication for the whole run, offscreen.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "gui/desktop_app.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    char pattern[] = "/tmp/picserver-xdg.XXXXXX";
    if (const char* dir = mkdtemp(pattern)) qputenv("XDG_RUNTIME_DIR", dir);
  }
  QApplication app(argc, argv);
  picserver::PrepareApplication(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
