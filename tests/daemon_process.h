#pragma once
// Runs the real picserverd as a child process for end-to-end tests: its standard output
// and error go to a file that the test reads while it runs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picserver::e2e {

// A fresh directory under the system's temp directory, removed by the destructor.
class TTempDir {
 public:
  explicit TTempDir(const std::string& tag);
  ~TTempDir();
  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

// The picserverd of this build, and the directory with its resource files.
std::filesystem::path DaemonPath();
// A copy of picserverd and its resource files in dir, so that no other test's server
// runs the same executable path. Returns the copy's path.
std::filesystem::path CopyDaemonTo(const std::filesystem::path& dir);

// A free loopback port, chosen by binding port 0 (free the moment it is returned).
std::uint16_t FreePort();

class TDaemon {
 public:
  // workingDir: the child's current directory; empty keeps the test's.
  TDaemon(std::filesystem::path program, std::vector<std::string> arguments, std::filesystem::path output,
          const std::filesystem::path& workingDir = {});
  // Kills the process when it still runs.
  ~TDaemon();

  // Waits until both services have logged their ports; false when the process ended
  // first or the time ran out.
  bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for a line holding text (from line number from on); its index, or nothing.
  std::optional<std::size_t> WaitForLine(const std::string& text, std::chrono::seconds limit, std::size_t from = 0);
  // Waits for the process to end; its exit code, -signal when a signal ended it, or
  // nothing when the time ran out.
  std::optional<int> WaitExit(std::chrono::seconds limit = std::chrono::seconds(60));
  // SIGTERM, then WaitExit.
  std::optional<int> Stop(std::chrono::seconds limit = std::chrono::seconds(60));

  std::vector<std::string> Lines() const;
  std::string Output() const;
  std::uint16_t UploadPort() const { return FUploadPort; }
  std::uint16_t BrowsePort() const { return FBrowsePort; }
  pid_t Pid() const { return FPid; }

 private:
  std::filesystem::path FOutput;
  pid_t FPid = -1;
  bool FEnded = false;
  int FExitCode = 0;
  std::uint16_t FUploadPort = 0;
  std::uint16_t FBrowsePort = 0;
  bool Poll();
};

// Runs picserverd to its end and returns (exit code, output).
std::pair<int, std::string> RunDaemon(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                      const std::filesystem::path& output,
                                      std::chrono::seconds limit = std::chrono::seconds(60));

// One request on the upload port: the frame of a MessagePack document, and its reply.
struct TUploadReply {
  bool Result = false;
  std::string Message;
};
TUploadReply UploadFile(std::uint16_t port, const std::string& catalog, const std::string& fileName,
                        const std::string& bytes);
// Any request: payload is the MessagePack document, sent as one frame on a new connection
// to 127.0.0.1, from the local address from when not empty. Raises when the server closes
// the connection instead of replying.
TUploadReply SendRequest(std::uint16_t port, const std::string& payload, const std::string& from = {});

// One connection to the upload port for upload blocks, one request at a time. Raises
// std::exception when the connection fails (the server went away).
class TBlockConnection {
 public:
  explicit TBlockConnection(std::uint16_t port);
  ~TBlockConnection();
  TUploadReply Block(const std::string& catalog, const std::string& fileName, std::int64_t start,
                     std::string_view bytes, bool eof);

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// A plain HTTP/1.1 GET on 127.0.0.1 from the loopback address from; status, body and type.
struct THttpReply {
  int Status = 0;
  std::string Body;
  std::string ContentType;  // the Content-Type field's value, empty when absent
};
THttpReply HttpGet(std::uint16_t port, const std::string& target, const std::string& from = "127.0.0.1");

// SHA-1 of bytes as 40 upper-case hexadecimal digits.
std::string Sha1Upper(const std::string& bytes);

// size bytes that differ with seed, from a fixed generator.
std::string PictureBytes(int seed, std::size_t size);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

}  // namespace picserver::e2e
