/*
 * Keeps one small desktop entry per name in the user's autostart directory. Writing, removing and
 * probing all get their path from EntryPath, which reads the environment anew on each call, so
 * they agree only while those variables stay the same. A write goes to a temporary beside the
 * entry that is then renamed over it, so a login never meets a half-written entry.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/paths.h"

namespace picserver {
namespace {

// Raises when there is no directory; the writer and the remover pass that on, while the probe
// turns it into false.
std::filesystem::path EntryPath(std::string_view name) {
  std::filesystem::path dir = AutostartDirectory();
  if (dir.empty()) throw std::runtime_error("no autostart directory: neither XDG_CONFIG_HOME nor HOME is set");
  return dir / PathFromUtf8(std::string(name) + ".desktop");
}

// The desktop entry's Exec quoting: a path with reserved characters is put in double
// quotes with '"', '`', '$' and '\' escaped; '%' is always doubled, as field codes use it.
std::string ExecField(const std::string& path) {
  // Settled before any output, since the opening quote comes first. A percent sign alone asks for
  // no quotes: /opt/my app/5% becomes "/opt/my app/5%%", but /opt/5% becomes /opt/5%%.
  bool needsQuotes = false;
  for (char c : path)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needsQuotes = true;
  std::string out;
  if (needsQuotes) out += '"';
  for (char c : path) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += "\\\\";
    out += c;
  }
  if (needsQuotes) out += '"';
  return out;
}

}  // namespace

std::filesystem::path AutostartDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value counts as unset, and HOME is tried instead.
  if (config && *config && std::filesystem::path(config).is_absolute())
    return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

void WriteAutostartEntry(std::string_view name, const std::filesystem::path& program) {
  const std::filesystem::path file = EntryPath(name);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error(Utf8FromPath(file.parent_path()) + ": " + ec.message());
  const std::string absolute = Utf8FromPath(std::filesystem::absolute(program));
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name << "\n"
        << "Exec=" << ExecField(absolute) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // Pushes buffered text out now, so that a full disk shows in the stream state before the
    // rename.
    out.flush();
    if (!out) throw std::runtime_error(Utf8FromPath(temporary) + ": cannot be written");
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    throw std::runtime_error(Utf8FromPath(file) + ": cannot be written");
  }
}

void RemoveAutostartEntry(std::string_view name) {
  const std::filesystem::path file = EntryPath(name);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) throw std::runtime_error(Utf8FromPath(file) + ": " + ec.message());
}

bool AutostartEntryExists(std::string_view name) noexcept {
  try {
    std::error_code ec;
    return std::filesystem::is_regular_file(EntryPath(name), ec);
  } catch (...) {
    return false;
  }
}

}  // namespace picserver
