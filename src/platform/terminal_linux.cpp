/*
 * Asks the terminal driver about the standard streams, and reads a secret by turning echo off on
 * standard input for one line, then putting the saved mode back.
 */
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace picserver {

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ReadHiddenLine(std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the newline with ECHO off, so output after Enter starts on a fresh line.
  hidden.c_lflag |= ECHONL;
  (void)!::write(STDERR_FILENO, prompt.data(), prompt.size());
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) return std::nullopt;
  // Byte by byte, so that nothing after the line is taken from the terminal's queue.
  std::string line;
  bool ended = false;
  while (true) {
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // Input that ends after some characters still yields them; a bare Enter yields an empty string.
  if (!ended && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace picserver
