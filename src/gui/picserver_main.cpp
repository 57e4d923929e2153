// picserver: the desktop program, the control window over the server host.
#include "gui/desktop_app.h"

int main(int argc, char** argv) { return picserver::RunDesktopProgram(argc, argv); }
