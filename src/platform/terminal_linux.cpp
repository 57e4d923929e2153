/*
 * Asks isatty about standard error, so redirecting standard output changes nothing.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace picserver {

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace picserver
