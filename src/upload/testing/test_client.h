#pragma once
// A client of the upload port for tests and benchmarks, written on msgpack-cxx and plain
// Asio so that it checks the server's framing and documents independently of the
// project's own codec. One client per thread.

#include <utility>

#include <boost/asio.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif
#include <msgpack.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace picserver::wire {

using Bytes = std::vector<std::uint8_t>;

struct Field;
using Map = std::vector<Field>;
struct Nil {};
// One map entry; a value is nil, an integer, a boolean, a text, bytes or a nested map.
struct Field {
  std::string Key;
  std::variant<Nil, std::int64_t, bool, std::string, Bytes, Map> Value;
};

inline void PackValue(msgpack::packer<msgpack::sbuffer>& packer, const Field& field);

inline void PackMap(msgpack::packer<msgpack::sbuffer>& packer, const Map& map) {
  packer.pack_map(static_cast<std::uint32_t>(map.size()));
  for (const auto& field : map) {
    packer.pack(field.Key);
    PackValue(packer, field);
  }
}

inline void PackValue(msgpack::packer<msgpack::sbuffer>& packer, const Field& field) {
  std::visit(
      [&](const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, Nil>) {
          packer.pack_nil();
        } else if constexpr (std::is_same_v<Value, Bytes>) {
          packer.pack_bin(static_cast<std::uint32_t>(value.size()));
          packer.pack_bin_body(reinterpret_cast<const char*>(value.data()), static_cast<std::uint32_t>(value.size()));
        } else if constexpr (std::is_same_v<Value, Map>) {
          PackMap(packer, value);
        } else {
          packer.pack(value);
        }
      },
      field.Value);
}

inline Bytes Encode(const Map& map) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  PackMap(packer, map);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// {"cmd": {"index": index}} followed by the fields.
inline Map Request(std::int64_t index, Map fields = {}) {
  Map out{{"cmd", Map{{"index", index}}}};
  for (auto& f : fields) out.push_back(std::move(f));
  return out;
}

inline std::uint32_t ByteSum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (auto b : bytes) sum += b;
  return sum;
}

// A frame header with the given fields, whatever they hold.
inline std::array<std::uint8_t, 10> HeaderBytes(std::uint32_t checksum, std::uint32_t length, std::uint8_t flag0 = 0x10,
                                                std::uint8_t flag1 = 0x0D) {
  return {flag0,
          flag1,
          static_cast<std::uint8_t>(checksum),
          static_cast<std::uint8_t>(checksum >> 8),
          static_cast<std::uint8_t>(checksum >> 16),
          static_cast<std::uint8_t>(checksum >> 24),
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

inline Bytes Header(std::uint32_t checksum, std::uint32_t length, std::uint8_t flag0 = 0x10,
                    std::uint8_t flag1 = 0x0D) {
  const auto header = HeaderBytes(checksum, length, flag0, flag1);
  return Bytes(header.begin(), header.end());
}

inline Bytes Frame(std::span<const std::uint8_t> payload) {
  const Bytes header = Header(ByteSum(payload), static_cast<std::uint32_t>(payload.size()));
  Bytes out(header.size() + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

inline msgpack::object_handle Decode(const Bytes& payload) {
  // Bounded, as the peer is the program under test.
  const msgpack::unpack_limit limit(100000, 100000, 20 << 20, 20 << 20, 1 << 20, 64);
  return msgpack::unpack(reinterpret_cast<const char*>(payload.data()), payload.size(), nullptr, nullptr, limit);
}

// The value at a dotted path of nested maps (keys compared exactly), or nullptr.
inline const msgpack::object* Find(const msgpack::object& root, std::string_view path) {
  const msgpack::object* node = &root;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (node->type != msgpack::type::MAP) return nullptr;
    const msgpack::object* next = nullptr;
    for (std::uint32_t i = 0; i < node->via.map.size; ++i) {
      const auto& kv = node->via.map.ptr[i];
      if (kv.key.type == msgpack::type::STR && std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key) {
        next = &kv.val;
        break;
      }
    }
    if (!next) return nullptr;
    node = next;
  }
  return node;
}

inline std::vector<std::string> Keys(const msgpack::object& map) {
  std::vector<std::string> out;
  if (map.type != msgpack::type::MAP) return out;
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) out.push_back(map.via.map.ptr[i].key.as<std::string>());
  return out;
}

inline bool Ok(const msgpack::object& reply) {
  const auto* r = Find(reply, "__result.result");
  return r && r->type == msgpack::type::BOOLEAN && r->via.boolean;
}

inline std::string Message(const msgpack::object& reply) {
  const auto* m = Find(reply, "__result.msg");
  return m && m->type == msgpack::type::STR ? m->as<std::string>() : std::string();
}

inline std::int64_t Int(const msgpack::object& reply, std::string_view path) {
  const auto* v = Find(reply, path);
  if (!v || (v->type != msgpack::type::POSITIVE_INTEGER && v->type != msgpack::type::NEGATIVE_INTEGER))
    throw std::runtime_error("no integer at " + std::string(path));
  return v->as<std::int64_t>();
}

inline Bytes Bin(const msgpack::object& reply, std::string_view path) {
  const auto* v = Find(reply, path);
  if (!v || v->type != msgpack::type::BIN) throw std::runtime_error("no bytes at " + std::string(path));
  return Bytes(v->via.bin.ptr, v->via.bin.ptr + v->via.bin.size);
}

inline std::string Str(const msgpack::object& reply, std::string_view path) {
  const auto* v = Find(reply, path);
  if (!v || v->type != msgpack::type::STR) throw std::runtime_error("no text at " + std::string(path));
  return v->as<std::string>();
}

class Client {
 public:
  // receiveBuffer: a fixed receive buffer size in bytes (0: the system's, which grows on
  // loopback to tens of MiB), for tests that need replies to back up on the server.
  explicit Client(int port, int receiveBuffer = 0) : FSocket(FIo) {
    FSocket.open(boost::asio::ip::tcp::v4());
    if (receiveBuffer > 0) FSocket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    FSocket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    FSocket.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  void SendRaw(std::span<const std::uint8_t> bytes) {
    boost::asio::write(FSocket, boost::asio::buffer(bytes.data(), bytes.size()));
  }
  void Send(const Map& request) { SendRaw(Frame(Encode(request))); }
  // As SendRaw, for a thread that writes while another reads: through a socket object
  // of its own on a duplicate of the descriptor, as one object must not be used by two
  // threads at once.
  void SendRawFromAnotherThread(std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
    // A Windows socket cannot be duplicated into a second completion port: plain sends on
    // it, which wait, as Asio leaves a socket in blocking mode there.
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const int sent = ::send(FSocket.native_handle(), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
      if (sent <= 0) throw std::runtime_error("send failed");
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
#else
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket writer(io, boost::asio::ip::tcp::v4(), ::dup(FSocket.native_handle()));
    boost::asio::write(writer, boost::asio::buffer(bytes.data(), bytes.size()));
#endif
  }

  // The next frame's payload (its checksum and flag checked), or nothing when the
  // connection closes or the time runs out.
  std::optional<Bytes> ReceiveFrame(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::uint8_t header[10];
    if (!ReadExact(header, sizeof header, timeout)) return std::nullopt;
    if (header[0] != 0x10 || header[1] != 0x0D) throw std::runtime_error("bad reply flag");
    const std::uint32_t checksum = header[2] | (header[3] << 8) | (header[4] << 16) | (std::uint32_t{header[5]} << 24);
    const std::uint32_t length = (std::uint32_t{header[6]} << 24) | (header[7] << 16) | (header[8] << 8) | header[9];
    if (length > 10485760) throw std::runtime_error("reply above the frame limit");
    Bytes payload(length);
    if (!ReadExact(payload.data(), length, timeout)) return std::nullopt;
    if (ByteSum(payload) != checksum) throw std::runtime_error("bad reply checksum");
    return payload;
  }

  msgpack::object_handle Receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto payload = ReceiveFrame(timeout);
    if (!payload) throw std::runtime_error("no reply");
    return Decode(*payload);
  }

  msgpack::object_handle Call(const Map& request) {
    Send(request);
    return Receive();
  }

  // True when the server closed the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::uint8_t byte;
    for (;;) {
      Outcome outcome = ReadSome(&byte, 1, timeout);
      if (outcome == Outcome::Closed) return true;
      if (outcome == Outcome::Timeout) return false;
    }
  }

  void Close() {
    boost::system::error_code ignored;
    FSocket.close(ignored);
  }

 private:
  enum class Outcome { Data, Closed, Timeout };

  Outcome ReadSome(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout) {
    boost::system::error_code result = boost::asio::error::would_block;
    FSocket.async_read_some(boost::asio::buffer(out, n),
                            [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    if (!RunFor(result, timeout)) return Outcome::Timeout;
    return result ? Outcome::Closed : Outcome::Data;
  }

  bool ReadExact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout) {
    if (n == 0) return true;
    boost::system::error_code result = boost::asio::error::would_block;
    boost::asio::async_read(FSocket, boost::asio::buffer(out, n),
                            [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    return RunFor(result, timeout) && !result;
  }

  // Runs the pending read; false (the read cancelled) when the time ran out first.
  bool RunFor(const boost::system::error_code& result, std::chrono::milliseconds timeout) {
    FIo.restart();
    FIo.run_for(timeout);
    if (result != boost::asio::error::would_block) return true;
    FSocket.cancel();
    FIo.restart();
    FIo.run();
    return false;
  }

  boost::asio::io_context FIo;
  boost::asio::ip::tcp::socket FSocket;
};

}  // namespace picserver::wire
