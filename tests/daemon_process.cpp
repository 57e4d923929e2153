/*
 * Starts a server program as a child process, follows it through the output file it writes, and
 * talks to it over loopback sockets. A TDaemon forks and execs in its constructor; Poll is where a
 * finished child is noticed, and the waiting methods build on it and on rereading the file.
 * WaitReady must succeed before the port getters give usable numbers for the upload and HTTP
 * helpers. Uploads go out as a MessagePack document inside a checksummed frame, and the framed
 * reply is reduced to a flag and a message.
 */
#include "daemon_process.h"

#include <cctype>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <openssl/evp.h>
#include <boost/asio.hpp>
#include <msgpack.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/text.h"

namespace picserver::e2e {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

TTempDir::TTempDir(const std::string& tag) {
  // Two random numbers in the name keep tests that run at once with the same tag in separate
  // directories.
  std::random_device rd;
  FPath = fs::temp_directory_path() / ("picserver-e2e-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(FPath);
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

fs::path DaemonPath() { return PICSERVERD_PATH; }

fs::path CopyDaemonTo(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path source = DaemonPath();
  for (const auto& entry : fs::directory_iterator(source.parent_path())) {
    const std::string name = entry.path().filename().string();
    // Only these resource files are taken from beside the program; whatever else lies in that
    // directory is left behind.
    if (name == "unDataBase.Connection" || name == "System.ini" ||
        (name.starts_with("picsql") && name.ends_with(".txt")))
      fs::copy_file(entry.path(), dir / name, fs::copy_options::overwrite_existing);
  }
  const fs::path target = dir / source.filename();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  return target;
}

std::uint16_t FreePort() {
  asio::io_context io;
  // The acceptor closes on return, which frees the port for the server but also for any other
  // process, so use the number soon.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string PictureBytes(int seed, std::size_t size) {
  std::string bytes(size, '\0');
  // Unsigned arithmetic wraps, so a seed gives the same bytes on each run, and a shorter result is
  // a prefix of a longer one with the same seed.
  unsigned state = 2166136261u + static_cast<unsigned>(seed);
  for (auto& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// A file that does not exist yet reads as an empty string, so a TDaemon can be polled before its
// child has created the output file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TDaemon::TDaemon(fs::path program, std::vector<std::string> arguments, fs::path output, const fs::path& workingDir)
    : FOutput(fs::absolute(output)) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of argv, so argv must not change once raw is filled.
  // execv needs the closing null pointer.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  FPid = ::fork();
  if (FPid == 0) {
    // Opened before the chdir below. A relative program path, by contrast, is resolved by execv
    // after it, so pass an absolute one together with workingDir.
    int fd = ::open(FOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both descriptors share one file offset, so standard output and error follow each other in
    // the file instead of overwriting.
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // _exit skips the exit handlers and stream buffers copied from the parent. A failed chdir
    // shows up there as exit code 126, a failed exec as 127.
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(126);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
}

TDaemon::~TDaemon() {
  // Once Poll has reaped the child its pid may belong to another process, so FEnded must prevent
  // the kill. The waitpid leaves no zombie behind.
  if (FPid > 0 && !FEnded) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
}

bool TDaemon::Poll() {
  if (FEnded) return true;
  int status = 0;
  // A child can be reaped only once, so the outcome is kept in the fields. Exit code 3 is stored
  // as 3, an end by signal 9 as -9.
  if (::waitpid(FPid, &status, WNOHANG) == FPid) {
    FEnded = true;
    FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  return FEnded;
}

// Rereads the file on each call. With "a\nb\nhal" in it the result is "a" and "b"; "hal" appears
// once its newline is written.
std::vector<std::string> TDaemon::Lines() const {
  std::vector<std::string> lines;
  const std::string text = ReadFile(FOutput);
  // The last line may still be half written: only lines that have their newline count.
  std::istringstream in(text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TDaemon::Output() const { return ReadFile(FOutput); }

// To find the next match, pass the returned index plus one as from. The time is checked after the
// search, so even a zero limit looks once.
std::optional<std::size_t> TDaemon::WaitForLine(const std::string& text, std::chrono::seconds limit, std::size_t from) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Poll comes before Lines: when it reports the end, the lines read next include the child's
    // last words. The other way round, a line written in between would be missed.
    const bool ended = Poll();
    const auto lines = Lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    if (ended || std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool TDaemon::WaitReady(std::chrono::seconds limit) {
  // Each search starts at the first line, so the two services may log in either order. The limit
  // applies to each search separately, and 0 stands for a port not found.
  const auto portAfter = [this](const std::string& label, std::chrono::seconds l) -> std::uint16_t {
    auto index = WaitForLine(label, l);
    if (!index) return 0;
    const std::string line = Lines()[*index];
    // stoi stops at the first character that is not a digit, so text after the port number does no
    // harm.
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(label) + label.size())));
  };
  FBrowsePort = portAfter("图片浏览服务已启动,端口:", limit);
  FUploadPort = portAfter("图片上传服务已启动,端口:", limit);
  return FBrowsePort != 0 && FUploadPort != 0;
}

std::optional<int> TDaemon::WaitExit(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!Poll()) {
    // Running out of time leaves the process running; the caller may wait again, or the destructor
    // kills it.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FExitCode;
}

std::optional<int> TDaemon::Stop(std::chrono::seconds limit) {
  // A child that has ended but is not yet reaped still holds its pid, so the signal cannot reach
  // another process.
  if (!FEnded) ::kill(FPid, SIGTERM);
  return WaitExit(limit);
}

std::pair<int, std::string> RunDaemon(const fs::path& program, const std::vector<std::string>& arguments,
                                      const fs::path& output, std::chrono::seconds limit) {
  TDaemon daemon(program, arguments, output);
  auto code = daemon.WaitExit(limit);
  // -1000 means the time ran out; it lies outside both exit codes and negated signal numbers. The
  // output so far is read before the destructor kills the process.
  return {code.value_or(-1000), daemon.Output()};
}

namespace {

// The header is two flag bytes, the byte sum with its low byte first, then the length with its
// high byte first. For "AB" the sum is 65 + 66 = 131, so the header is 10 0D 83 00 00 00 00 00 00
// 02 in hexadecimal.
void WriteFrame(tcp::socket& socket, const std::string& payload) {
  std::uint32_t sum = 0;
  for (unsigned char c : payload) sum += c;
  const auto length = static_cast<std::uint32_t>(payload.size());
  unsigned char header[10] = {0x10,
                              0x0D,
                              static_cast<unsigned char>(sum),
                              static_cast<unsigned char>(sum >> 8),
                              static_cast<unsigned char>(sum >> 16),
                              static_cast<unsigned char>(sum >> 24),
                              static_cast<unsigned char>(length >> 24),
                              static_cast<unsigned char>(length >> 16),
                              static_cast<unsigned char>(length >> 8),
                              static_cast<unsigned char>(length)};
  asio::write(socket, asio::buffer(header));
  asio::write(socket, asio::buffer(payload));
}

std::string ReadFrame(tcp::socket& socket) {
  unsigned char header[10];
  // Blocks until all ten bytes are there and throws if the connection ends sooner, which is how
  // callers learn that no reply came.
  asio::read(socket, asio::buffer(header));
  if (header[0] != 0x10 || header[1] != 0x0D) throw std::runtime_error("reply frame with a wrong flag");
  const std::uint32_t length =
      (std::uint32_t(header[6]) << 24) | (std::uint32_t(header[7]) << 16) | (std::uint32_t(header[8]) << 8) | header[9];
  // Checked before the allocation, so a garbled length cannot ask for gigabytes.
  if (length > 10485760) throw std::runtime_error("reply frame too long");
  std::string payload(length, '\0');
  asio::read(socket, asio::buffer(payload));
  return payload;
}

// The result points into the unpacked document and is valid only while its handle lives. A value
// that is not a map gives nullptr, as a missing key does.
const msgpack::object* Member(const msgpack::object& map, const std::string& key) {
  if (map.type != msgpack::type::MAP) return nullptr;
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& kv = map.via.map.ptr[i];
    if (kv.key.type == msgpack::type::STR && kv.key.as<std::string>() == key) return &kv.val;
  }
  return nullptr;
}

}  // namespace

namespace {

std::string UploadBlockDocument(const std::string& catalog, const std::string& fileName, std::int64_t start,
                                std::string_view bytes, bool eof) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  // The count must equal the key and value pairs packed below; a pair added without raising it
  // would fall outside the map.
  pk.pack_map(6);
  pk.pack(std::string("cmd"));
  pk.pack_map(1);
  pk.pack(std::string("index"));
  pk.pack(2);
  pk.pack(std::string("catalog"));
  pk.pack(catalog);
  pk.pack(std::string("fileName"));
  pk.pack(fileName);
  pk.pack(std::string("start"));
  pk.pack(start);
  pk.pack(std::string("data"));
  // Packed as binary rather than as a string, since the bytes need not be text. The body must be
  // exactly as long as announced here.
  pk.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  pk.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  pk.pack(std::string("eof"));
  pk.pack(eof);
  return std::string(buffer.data(), buffer.size());
}

// Declared early because the senders below call it before its definition in the reopened unnamed
// namespace.
TUploadReply ParseReply(const std::string& reply);

}  // namespace

TUploadReply UploadFile(std::uint16_t port, const std::string& catalog, const std::string& fileName,
                        const std::string& bytes) {
  // The whole file travels as a single block: it starts at 0 and is already marked as the last.
  return SendRequest(port, UploadBlockDocument(catalog, fileName, 0, bytes, true));
}

struct TBlockConnection::Impl {
  // Must stay above Socket, which is built on it and has to be destroyed first.
  asio::io_context Io;
  tcp::socket Socket{Io};
};

TBlockConnection::TBlockConnection(std::uint16_t port) : FImpl(std::make_unique<Impl>()) {
  FImpl->Socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
TBlockConnection::~TBlockConnection() = default;

TUploadReply TBlockConnection::Block(const std::string& catalog, const std::string& fileName, std::int64_t start,
                                     std::string_view bytes, bool eof) {
  // Replies are matched to requests by order alone, so each one is read before the next block is
  // sent.
  WriteFrame(FImpl->Socket, UploadBlockDocument(catalog, fileName, start, bytes, eof));
  return ParseReply(ReadFrame(FImpl->Socket));
}

TUploadReply SendRequest(std::uint16_t port, const std::string& payload, const std::string& from) {
  asio::io_context io;
  tcp::socket socket(io);
  if (!from.empty()) {
    // bind needs an open socket, whereas connect would open one by itself. Port 0 lets the system
    // choose the local port.
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  WriteFrame(socket, payload);
  return ParseReply(ReadFrame(socket));
}

namespace {

TUploadReply ParseReply(const std::string& reply) {
  // Caps on array, map, string, binary and extension sizes and on nesting depth; a reply beyond
  // them makes unpack throw.
  const msgpack::unpack_limit limits(1000, 1000, 1 << 20, 1 << 24, 1000, 32);
  msgpack::object_handle handle = msgpack::unpack(reply.data(), reply.size(), nullptr, nullptr, limits);
  TUploadReply out;
  // Missing or wrongly typed fields keep the defaults, so a reply without "__result" looks like a
  // refusal with an empty message.
  if (const auto* result = Member(handle.get(), "__result")) {
    if (const auto* ok = Member(*result, "result"); ok && ok->type == msgpack::type::BOOLEAN)
      out.Result = ok->via.boolean;
    if (const auto* msg = Member(*result, "msg"); msg && msg->type == msgpack::type::STR)
      out.Message = msg->as<std::string>();
  }
  return out;
}

}  // namespace

THttpReply HttpGet(std::uint16_t port, const std::string& target, const std::string& from) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  // Reads until the server closes, which the Connection: close header asks for. The end of the
  // stream arrives as an error, and ec keeps it from being thrown.
  asio::read(socket, asio::dynamic_buffer(response), ec);
  THttpReply out;
  const auto headerEnd = response.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, with the status at offset 9. Anything shorter, or
  // without the end of the header, returns Status 0.
  if (response.size() < 12 || headerEnd == std::string::npos) return out;
  out.Status = std::stoi(response.substr(9, 3));
  out.Body = response.substr(headerEnd + 4);
  // Keeps the line break of the last field, so the search for a whole line also finds that one.
  // Lowering the case keeps the length, so positions in header hold in response too.
  std::string header = response.substr(0, headerEnd + 2);
  for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (header.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // Chunks of "SIZE\r\nBYTES\r\n" up to the one of size 0; a body cut short is left
    // empty, so that it never passes for a whole one.
    std::string body;
    std::size_t at = 0;
    bool complete = false;
    while (at < out.Body.size()) {
      const auto line = out.Body.find("\r\n", at);
      if (line == std::string::npos) break;
      const std::size_t size = std::stoul(out.Body.substr(at, line - at), nullptr, 16);
      if (size == 0) {
        complete = true;
        break;
      }
      // For "4\r\nabcd\r\n0\r\n\r\n" the line ends at 1, the bytes start at 3, and the next size
      // is read at 1 + 2 + 4 + 2 = 9.
      if (line + 2 + size + 2 > out.Body.size()) break;
      body.append(out.Body, line + 2, size);
      at = line + 2 + size + 2;
    }
    out.Body = complete ? std::move(body) : std::string();
  }
  constexpr std::string_view kField = "\r\ncontent-type:";
  if (const auto at = header.find(kField); at != std::string::npos) {
    const auto begin = response.find_first_not_of(' ', at + kField.size());
    // Cut from response, not from the lowered copy, so the value keeps its original case.
    out.ContentType = response.substr(begin, response.find("\r\n", begin) - begin);
  }
  return out;
}

std::string Sha1Upper(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  // length is what EVP_Digest wrote, 20 bytes for SHA-1; the rest of the buffer is unset and must
  // stay out of the text.
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace picserver::e2e
