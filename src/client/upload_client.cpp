#include "client/upload_client.h"

#include "client/progress_clock.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "common/tls_socket.h"
#include "platform/socket_io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/browse_client.h"
#include "common/paths.h"
#include "common/sha1.h"
#include "common/text.h"
#include "message/frame_codec.h"
#include "message/msgpack.h"
#include "message/zip_tools.h"
#include "platform/read_only_file.h"

namespace picserver::client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// Blocks before the last one that may travel ahead of their replies: enough to keep a
// loopback or LAN link busy while the server writes the one before.
constexpr std::size_t kBytesAhead = 1 << 20;
constexpr std::size_t kMaxBlocksAhead = 16;
// Least size of the receive buffer, so that one read can pick up several small replies at once.
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string Endpoint(const TConnectOptions& o) { return HostPort(o.Host, o.Port); }

// Drops needless zeros for messages: 1500 ms gives "1.5 s" and 5000 ms gives "5 s".
std::string Seconds(std::chrono::milliseconds d) { return fmt::format("{:g} s", d.count() / 1000.0); }

// A request document with "cmd.index" first, as every client writes it.
std::unique_ptr<TSimpleMsgPack> Request(std::int64_t aIndex) {
  auto document = std::make_unique<TSimpleMsgPack>();
  document->SetI("cmd.index", aIndex);
  return document;
}

std::unique_ptr<TSimpleMsgPack> InfoRequest(const std::string& aCatalog, const std::string& aFileName, bool aChecksum) {
  auto request = Request(3);
  // The flag is left out altogether when no checksum is wanted, rather than sent as false.
  if (aChecksum) request->SetB("cmd.checksum", true);
  request->SetS("catalog", aCatalog);
  request->SetS("fileName", aFileName);
  return request;
}

// Turns an info reply into a TFileInfo. The presence of "info.exists", whatever its value, marks a
// file that is not there, as does a missing "info.size"; both return the default TFileInfo, which
// callers test through Exists.
TFileInfo InfoFromReply(const TSimpleMsgPack& reply) {
  TFileInfo info;
  if (reply.GetO("info.exists") || !reply.GetO("info.size")) return info;
  info.Exists = true;
  info.Size = static_cast<std::uint64_t>(reply.GetI("info.size"));
  if (reply.GetO("info.checksum")) info.ByteSum = static_cast<std::uint32_t>(reply.GetI("info.checksum"));
  info.Sha1 = reply.GetS("info.SHA1");
  return info;
}

}  // namespace

struct TUploadClient::TImpl {
  TConnectOptions FOptions;
  TProgressClock FClock{FOptions.IoTimeout};
  asio::io_context FIo;
  tcp::socket FSocket{FIo};
  // With Tls: every read and write of FSocket goes through it.
  std::optional<asio::ssl::context> FTlsContext;
  std::optional<TTlsSocket> FTls;
  bool FConnected = false;

  tcp::socket& Socket() { return FSocket; }
  // Received bytes: FBegin .. FEnd not yet taken. Small replies come in one read.
  TBytes FReceive;
  std::size_t FBegin = 0, FEnd = 0;
  // Kept across requests: what each document of a write encodes to besides its byte
  // blocks, the frame headers, and the block read from the file being uploaded.
  std::vector<TBytes> FScratch;
  std::vector<std::array<std::uint8_t, kFrameHeaderSize>> FHeaders;
  TBytes FBlock;

  explicit TImpl(const TConnectOptions& aOptions) : FOptions(aOptions) {
    boost::system::error_code result;
    std::vector<tcp::endpoint> endpoints;
    // An address needs no look-up, and an asynchronous look-up costs a thread of its own.
    if (const auto address = asio::ip::make_address(FOptions.Host, result); !result) {
      endpoints.emplace_back(address, FOptions.Port);
    } else {
      tcp::resolver resolver(FIo);
      result = asio::error::would_block;
      resolver.async_resolve(FOptions.Host, std::to_string(FOptions.Port),
                             [&](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
                               result = ec;
                               for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                             });
      if (!RunFor(result, FOptions.ConnectTimeout, [&] { resolver.cancel(); }))
        throw EConnectionError(fmt::format("cannot connect to {}: no answer within {}", Endpoint(FOptions),
                                           Seconds(FOptions.ConnectTimeout)));
      if (result)
        throw EConnectionError(
            fmt::format("cannot connect to {}: {} (check --host)", Endpoint(FOptions), result.message()));
    }
    result = asio::error::would_block;
    asio::async_connect(FSocket, endpoints,
                        [&](const boost::system::error_code& ec, const tcp::endpoint&) { result = ec; });
    if (!RunFor(result, FOptions.ConnectTimeout, [&] { FSocket.close(); }))
      throw EConnectionError(fmt::format("cannot connect to {}: no answer within {}", Endpoint(FOptions),
                                         Seconds(FOptions.ConnectTimeout)));
    if (result)
      throw EConnectionError(fmt::format("cannot connect to {}: {}; is picserverd running there? (--host, --port)",
                                         Endpoint(FOptions), result.message()));
    FSocket.set_option(tcp::no_delay(true));
    FSocket.non_blocking(true);
    if (FOptions.Tls) {
      // OpenSSL writes the socket without MSG_NOSIGNAL: a server that resets the
      // connection must end the call with an error, not the program (TConnectOptions).
      BlockBrokenPipeSignal();
      StartTls();
    }
    FConnected = true;
  }

  void StartTls() {
    namespace ssl = asio::ssl;
    const std::string endpoint = Endpoint(FOptions);
    FTlsContext.emplace(ssl::context::tls_client);
    SSL_CTX* native = FTlsContext->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    boost::system::error_code ec;
    if (FOptions.CaFile.empty())
      FTlsContext->set_default_verify_paths(ec);
    else
      FTlsContext->load_verify_file(FOptions.CaFile.string(), ec);
    if (ec)
      throw EClientError(fmt::format("cannot use the CA file {}: {}", Utf8FromPath(FOptions.CaFile), ec.message()));
    if (!FOptions.CertFile.empty()) {
      FTlsContext->use_certificate_chain_file(FOptions.CertFile.string(), ec);
      if (ec)
        throw EClientError(
            fmt::format("cannot use the certificate {}: {}", Utf8FromPath(FOptions.CertFile), ec.message()));
      FTlsContext->use_private_key_file((FOptions.KeyFile.empty() ? FOptions.CertFile : FOptions.KeyFile).string(),
                                        ssl::context::pem, ec);
      if (ec)
        throw EClientError(fmt::format("cannot use the key {}: {}", Utf8FromPath(FOptions.KeyFile), ec.message()));
    }
    FTlsContext->set_verify_mode(ssl::verify_peer);
    FTls.emplace(FSocket, FTlsContext->native_handle(), TTlsSocket::TSide::Client);
    const std::string name = FOptions.ServerName.empty() ? FOptions.Host : FOptions.ServerName;
    // The name checked against the certificate (a host name or an address), and sent for
    // a server that holds several.
    SSL_set1_host(FTls->Native(), name.c_str());
    boost::system::error_code probe;
    asio::ip::make_address(name, probe);
    if (probe) SSL_set_tlsext_host_name(FTls->Native(), name.c_str());
    boost::system::error_code result = asio::error::would_block;
    FTls->AsyncHandshake([&](const boost::system::error_code& e) { result = e; });
    if (result == asio::error::would_block && !RunFor(result, FOptions.ConnectTimeout, [&] { FSocket.close(); }))
      throw EConnectionError(
          fmt::format("cannot connect to {}: no TLS handshake within {}", endpoint, Seconds(FOptions.ConnectTimeout)));
    if (result) {
      std::string why = result.message();
      if (const long verify = SSL_get_verify_result(FTls->Native()); verify != X509_V_OK)
        why = fmt::format("the server's certificate is not trusted for {} ({})", name,
                          X509_verify_cert_error_string(verify));
      throw EConnectionError(
          fmt::format("cannot connect to {} over TLS: {} (--ca, --cert, --key, is it the TLS port?)", endpoint, why));
    }
  }

  // TLS: a read or write of what the socket allows now, waiting (bounded by the
  // progress clock) while it allows nothing.
  template <class Step>
  std::size_t TlsStep(bool aWriting, Step aStep) {
    while (true) {
      boost::system::error_code result;
      std::size_t moved = 0;
      const TTlsSocket::TWait wait = aStep(moved, result);
      if (wait != TTlsSocket::TWait::None) {
        Wait(TTlsSocket::SocketWait(wait), aWriting);
        continue;
      }
      if (result == asio::error::eof || result == asio::ssl::error::stream_truncated)
        Broken("was closed by the server before its reply");
      if (result)
        Broken(std::string(aWriting ? "broke while sending: " : "broke while receiving: ") + result.message());
      return moved;
    }
  }

  // Runs the pending operation until it completes or the time is up; on time-out cancels
  // it (through aCancel) and waits for its handler, so nothing refers to the caller's
  // variables afterwards.
  template <class Cancel>
  bool RunFor(const boost::system::error_code& result, std::chrono::milliseconds aTimeout, Cancel aCancel) {
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this restart.
    FIo.restart();
    FIo.run_for(aTimeout);
    // True means the handler has run, not that the operation succeeded; callers still have to look
    // at result for an error.
    if (result != asio::error::would_block) return true;
    aCancel();
    FIo.restart();
    FIo.run();
    return false;
  }

  [[noreturn]] void Broken(const std::string& what) {
    FConnected = false;
    boost::system::error_code ignored;
    Socket().close(ignored);
    throw EConnectionError(fmt::format("connection to {} {}", Endpoint(FOptions), what));
  }

  void CheckConnected() {
    if (!FConnected) throw EConnectionError(fmt::format("not connected to {}", Endpoint(FOptions)));
  }

  // Sends the documents as frames in one gathered write. A block's bytes go from the
  // caller's buffer to the socket: the rest of each document is encoded into a buffer
  // the connection keeps, so a block costs neither a copy nor a fresh allocation.
  void Send(const std::vector<const TSimpleMsgPack*>& documents) {
    CheckConnected();
    if (FScratch.size() < documents.size()) FScratch.resize(documents.size());
    FHeaders.resize(documents.size());
    std::vector<asio::const_buffer> buffers;
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      pieces.clear();
      documents[i]->EncodeGathered(FScratch[i], pieces);
      std::size_t length = 0;
      std::uint32_t sum = 0;
      for (const auto& piece : pieces) {
        length += piece.size();
        sum += TZipTools::verifyData(piece.data(), static_cast<std::uint32_t>(piece.size()));
      }
      if (length > kFrameMaxPayload)
        throw EClientError(fmt::format("a request of {} bytes exceeds the frame limit of {} bytes (use smaller blocks)",
                                       length, kFrameMaxPayload));
      WriteFrameHeader(FHeaders[i].data(), sum, static_cast<std::uint32_t>(length));
      buffers.emplace_back(asio::buffer(FHeaders[i]));
      for (const auto& piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    }
    WriteAll(std::move(buffers));
  }

  // The socket is non-blocking: a call that can go on at once costs one system call, and
  // only one that would block waits, in a poll of its descriptor (the reactor's wait
  // cost a change of its registration and two epoll calls besides, several times a
  // picture), bounded by the progress clock (client/progress_clock.h).
  // aWriting: waiting to go on sending (TLS may wait to read for that); by default, as
  // the wait says.
  void Wait(tcp::socket::wait_type aWait, std::optional<bool> aWriting = std::nullopt) {
    const bool writing = aWriting.value_or(aWait == tcp::socket::wait_write);
    const int socket = static_cast<int>(FSocket.native_handle());
    const int ready = aWait == tcp::socket::wait_write ? SocketWaitWritable(socket, FClock.Left())
                                                       : SocketWaitReadable(socket, FClock.Left());
    if (ready == 0) {
      const std::string timeout = Seconds(FClock.Timeout());
      if (FClock.Trickled())
        Broken(
            fmt::format("moved less than {} bytes in {}: too slow to go on", TProgressClock::kProgressBytes, timeout));
      Broken(writing ? fmt::format("took no data for {}", timeout) : fmt::format("sent no reply within {}", timeout));
    }
    if (ready < 0) Broken("broke: " + std::generic_category().message(-ready));
  }

  void WriteAll(std::vector<asio::const_buffer> buffers) {
    FClock.Restart();
    if (FTls) {
      // Small pieces (frame headers, small documents) are gathered so that they leave
      // in one record with the start of the next large one, rather than each as a record
      // of its own; the rest of a large piece goes from where it lies.
      constexpr std::size_t kRecord = 16 * 1024;
      std::string staged;
      auto send = [&](std::string_view bytes) {
        while (!bytes.empty()) {
          const std::size_t n = TlsStep(true, [&](std::size_t& oMoved, boost::system::error_code& oError) {
            return FTls->WriteNow(bytes, oMoved, oError);
          });
          FClock.Moved(n);
          bytes.remove_prefix(n);
        }
      };
      // A request of several records leaves corked: the records go out in full
      // segments, and the server wakes for the request once rather than per record.
      std::size_t total = 0;
      for (const auto& buffer : buffers) total += buffer.size();
      const bool cork = total > kRecord;
      if (cork) SetSocketCork(FSocket.native_handle(), true);
      for (const auto& buffer : buffers) {
        std::string_view piece(static_cast<const char*>(buffer.data()), buffer.size());
        if (piece.size() < kRecord) {
          staged.append(piece);
          if (staged.size() < kRecord) continue;
          piece = {};
        } else if (!staged.empty()) {
          const std::size_t top = std::min(piece.size(), kRecord - std::min(kRecord, staged.size()));
          staged.append(piece.substr(0, top));
          piece.remove_prefix(top);
        }
        send(staged);
        staged.clear();
        send(piece);
      }
      send(staged);
      if (cork) SetSocketCork(FSocket.native_handle(), false);
      return;
    }
    std::size_t first = 0;
    while (first < buffers.size()) {
      boost::system::error_code ec;
      std::size_t n = FSocket.write_some(std::span(buffers).subspan(first), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        Wait(tcp::socket::wait_write);
        continue;
      }
      if (ec) Broken("broke while sending: " + ec.message());
      FClock.Moved(n);
      while (first < buffers.size() && n >= buffers[first].size()) n -= buffers[first++].size();
      if (first < buffers.size()) buffers[first] += n;
    }
  }

  // Makes at least aCount received bytes available at FReceive[FBegin].
  void Fill(std::size_t aCount) {
    if (FEnd - FBegin >= aCount) return;
    if (FBegin > 0) {
      std::copy(FReceive.begin() + static_cast<std::ptrdiff_t>(FBegin),
                FReceive.begin() + static_cast<std::ptrdiff_t>(FEnd), FReceive.begin());
      FEnd -= FBegin;
      FBegin = 0;
    }
    if (FReceive.size() < std::max<std::size_t>(aCount, kReceiveChunk))
      FReceive.resize(std::max<std::size_t>(aCount, kReceiveChunk));
    while (FTls && FEnd < aCount) {
      const std::size_t n = TlsStep(false, [&](std::size_t& oMoved, boost::system::error_code& oError) {
        return FTls->ReadNow(asio::buffer(FReceive.data() + FEnd, FReceive.size() - FEnd), oMoved, oError);
      });
      FClock.Moved(n);
      FEnd += n;
    }
    while (FEnd < aCount) {
      boost::system::error_code ec;
      const std::size_t n = FSocket.read_some(asio::buffer(FReceive.data() + FEnd, FReceive.size() - FEnd), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        Wait(tcp::socket::wait_read);
        continue;
      }
      if (ec == asio::error::eof) Broken("was closed by the server before its reply");
      if (ec) Broken("broke while receiving: " + ec.message());
      FClock.Moved(n);
      FEnd += n;
    }
  }
  void Send(const TSimpleMsgPack& document) { Send(std::vector<const TSimpleMsgPack*>{&document}); }

  // The next reply; EServerError when the server refused the request.
  std::unique_ptr<TSimpleMsgPack> Receive() {
    CheckConnected();
    FClock.Restart();
    Fill(kFrameHeaderSize);
    const TFrameHeader frame = ReadFrameHeader(FReceive.data() + FBegin);
    if (frame.Kind != TFrameHeader::TKind::Frame) {
      // The commonest slip: --port given the browsing port, whose HTTP server answers a
      // frame with a 400.
      if (std::memcmp(FReceive.data() + FBegin, "HTTP", 4) == 0)
        Broken(
            fmt::format("answers HTTP: port {} is picserverd's browsing port (--http-port, default {}); "
                        "give picctl its upload port with --port (default {})",
                        FOptions.Port, kDefaultBrowsePort, kDefaultUploadPort));
      Broken("sent bytes that are not a reply frame");
    }
    FBegin += kFrameHeaderSize;
    Fill(frame.Length);
    const std::span<const std::uint8_t> payload(FReceive.data() + FBegin, frame.Length);
    FBegin += frame.Length;
    if (TZipTools::verifyData(payload.data(), frame.Length) != frame.Checksum)
      Broken("sent a reply whose checksum does not match");
    auto reply = std::make_unique<TSimpleMsgPack>();
    try {
      reply->DecodeFromBytes(payload);
    } catch (const std::exception& e) {
      Broken(std::string("sent a reply that is not a MessagePack document: ") + e.what());
    }
    if (!reply->GetB("__result.result")) {
      std::string message = reply->GetS("__result.msg");
      if (message.empty()) message = "the server refused the request without a reason";
      if (const long long limit = reply->GetI("__result.maxFileSize"); limit > 0)
        message += fmt::format(" (the file is larger than the server's limit ({} bytes))", limit);
      throw EServerError(message);
    }
    return reply;
  }

  std::unique_ptr<TSimpleMsgPack> Call(const TSimpleMsgPack& request) {
    Send(request);
    return Receive();
  }
};

TUploadClient::TUploadClient(const TConnectOptions& aOptions) : FImpl(std::make_unique<TImpl>(aOptions)) {}
// The destructor and the moves are defaulted here, where TImpl is complete, because unique_ptr
// needs the full type to delete it.
TUploadClient::~TUploadClient() = default;
TUploadClient::TUploadClient(TUploadClient&&) noexcept = default;
TUploadClient& TUploadClient::operator=(TUploadClient&&) noexcept = default;

// Also answers for a moved-from client, whose FImpl is null; the other methods dereference FImpl
// and need a client that still owns its connection.
bool TUploadClient::Connected() const { return FImpl && FImpl->FConnected; }
const TConnectOptions& TUploadClient::Options() const { return FImpl->FOptions; }

void TUploadClient::Ping() {
  // Index 0 names no command: the server answers it untouched.
  FImpl->Call(*Request(0));
}

TFileInfo TUploadClient::Info(const std::string& aCatalog, const std::string& aFileName, bool aChecksum) {
  return InfoFromReply(*FImpl->Call(*InfoRequest(aCatalog, aFileName, aChecksum)));
}

std::vector<TUploadClient::TInfoReply> TUploadClient::InfoMany(
    const std::vector<std::pair<std::string, std::string>>& aCatalogAndNames) {
  // Owns the documents while the other vector holds plain pointers to them; growth moves the
  // unique_ptrs but not the documents they point to.
  std::vector<std::unique_ptr<TSimpleMsgPack>> requests;
  std::vector<const TSimpleMsgPack*> documents;
  for (const auto& [catalog, name] : aCatalogAndNames) {
    requests.push_back(InfoRequest(catalog, name, false));
    documents.push_back(requests.back().get());
  }
  // All requests go out in one write and the replies are read afterwards in the same order, which
  // saves a round trip per file. An empty list sends nothing and returns an empty result.
  FImpl->Send(documents);
  std::vector<TInfoReply> out(documents.size());
  for (auto& reply : out) {
    try {
      reply.Info = InfoFromReply(*FImpl->Receive());
    } catch (const EServerError& e) {
      // A refusal concerns its own entry and the loop goes on, so the remaining replies are still
      // read. A connection error is not caught and ends the whole call.
      reply.Error = e.what();
    }
  }
  return out;
}

TUploadResult TUploadClient::Upload(const fs::path& aLocalFile, const std::string& aCatalog,
                                    const std::string& aFileName, const TUploadOptions& aOptions) {
  if (aOptions.BlockSize == 0 || aOptions.BlockSize > kMaxBlockSize)
    throw EClientError(fmt::format("block size {} is outside 1 .. {}", aOptions.BlockSize, kMaxBlockSize));
  // One open gives the size too; blocks are read by position into the connection's own
  // buffer, so a file costs no stream buffer, no second look-up and no allocation.
  TReadOnlyFile file;
  std::error_code ec;
  if (!file.Open(aLocalFile, ec))
    throw ELocalFileError(fmt::format("cannot read {}: {}", Utf8FromPath(aLocalFile), ec.message()));
  const std::uint64_t size = file.Size();
  TImpl& impl = *FImpl;
  TSha1 digest;
  const std::size_t ahead = std::clamp<std::size_t>(kBytesAhead / aOptions.BlockSize, 1, kMaxBlocksAhead);
  TBytes& block = impl.FBlock;
  if (const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(aOptions.BlockSize, size));
      block.size() < want)
    block.resize(want);
  std::uint64_t sent = 0, taken = 0;
  std::deque<std::size_t> pending;  // block sizes sent and not yet answered
  std::optional<EServerError> refused;
  bool checkSent = false;
  const auto started = std::chrono::steady_clock::now();

  auto takeReply = [&] {
    try {
      impl.Receive();
      taken += pending.front();
      if (aOptions.Progress) aOptions.Progress(taken);
    } catch (const EServerError& e) {
      if (!refused) refused = e;
    }
    pending.pop_front();
  };
  for (;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(aOptions.BlockSize, size - sent));
    const bool last = sent + n == size;
    if (last) {
      // The stored name appears with the last block: only behind blocks all taken.
      while (!pending.empty()) takeReply();
      if (refused) throw *refused;
    } else {
      while (pending.size() >= ahead) takeReply();
      if (refused) {
        while (!pending.empty()) takeReply();
        throw *refused;
      }
    }
    std::size_t got = 0;
    std::string readError;
    try {
      while (got < n) {
        const std::size_t step = file.ReadAt(sent + got, reinterpret_cast<char*>(block.data()) + got, n - got);
        if (step == 0) break;
        got += step;
      }
    } catch (const std::system_error& e) {
      readError = e.code().message();
    }
    if (got < n) {
      while (!pending.empty()) takeReply();  // the connection stays in step for the next call
      if (!readError.empty())
        throw ELocalFileError(fmt::format("cannot read {}: {}", Utf8FromPath(aLocalFile), readError));
      throw ELocalFileError(
          fmt::format("cannot read {}: it ended at {} bytes, {} expected", Utf8FromPath(aLocalFile), sent + got, size));
    }
    if (sent == 0 && n > 0 && aOptions.FirstBlock) aOptions.FirstBlock(std::span<const std::uint8_t>(block.data(), n));
    if (aOptions.Verify) digest.Update(block.data(), n);
    auto request = Request(2);
    request->SetS("catalog", aCatalog);
    request->SetS("fileName", aFileName);
    request->SetI("start", static_cast<std::int64_t>(sent));
    request->SetB("eof", last);
    // The block is encoded straight from the read buffer, which outlives the request.
    request->ForcePathObject("data")->SetAsSharedBytes(std::shared_ptr<const void>(block.data(), [](const void*) {}),
                                                       std::span<const std::uint8_t>(block.data(), n));
    // The check rides with the last block: the server answers in order, so it reads
    // the file the rename has just made, without a round trip of its own.
    std::unique_ptr<TSimpleMsgPack> check;
    if (last && aOptions.Verify) check = InfoRequest(aCatalog, aFileName, true);
    checkSent = check != nullptr;
    if (check)
      impl.Send({request.get(), check.get()});
    else
      impl.Send(*request);
    pending.push_back(n);
    sent += n;
    if (aOptions.RateLimit > 0) {
      const auto due = started + std::chrono::microseconds(sent * 1'000'000 / aOptions.RateLimit);
      std::this_thread::sleep_until(due);
    }
    if (last) break;
  }
  while (!pending.empty()) takeReply();
  if (refused) {
    // The check's reply is read all the same, so that the connection stays in step.
    if (checkSent) {
      try {
        impl.Receive();
      } catch (const EServerError&) {
      }
    }
    throw *refused;
  }

  TUploadResult result{size, aOptions.Verify ? digest.HexUpper() : std::string()};
  if (aOptions.Verify) {
    TFileInfo stored = InfoFromReply(*impl.Receive());
    // The scanner may have filed the bill between the rename and the check.
    if (!stored.Exists) stored = Info("uploaded\\" + aCatalog, aFileName, true);
    if (!stored.Exists)
      throw EVerifyError(fmt::format("{} is not on the server after its upload (removed meanwhile?)", aFileName));
    if (stored.Size != size || stored.Sha1 != result.Sha1)
      throw EVerifyError(
          fmt::format("{} on the server differs from the file sent: {} bytes with SHA-1 {} there, "
                      "{} bytes with SHA-1 {} sent; upload it again",
                      aFileName, stored.Size, stored.Sha1, size, result.Sha1));
  }
  return result;
}

std::uint64_t TUploadClient::Download(const std::string& aCatalog, const std::string& aFileName,
                                      const fs::path& aLocalFile,
                                      const std::function<void(std::uint64_t, std::uint64_t)>& aProgress) {
  fs::path part = aLocalFile;
  part += ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) throw ELocalFileError(fmt::format("cannot create {}", Utf8FromPath(part)));
  auto discard = [&] {
    out.close();
    std::error_code ignored;
    fs::remove(part, ignored);
  };
  try {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    for (;;) {
      auto request = Request(1);
      request->SetS("catalog", aCatalog);
      request->SetS("fileName", aFileName);
      request->SetI("start", static_cast<std::int64_t>(received));
      const auto reply = FImpl->Call(*request);
      const std::int64_t sizeField = reply->GetI("fileSize");
      if (sizeField < 0) FImpl->Broken(fmt::format("announced a size of {} bytes for {}", sizeField, aFileName));
      const auto fileSize = static_cast<std::uint64_t>(sizeField);
      // What the first reply announces is all that is taken: no more is written, and a
      // size the disk cannot hold is refused before anything is.
      if (!announced) {
        CheckLocalRoom(part, fileSize);
        announced = fileSize;
      } else if (*announced != fileSize) {
        throw EClientError(
            fmt::format("{} changed size on the server while it was read ({} bytes, then {}); get it again", aFileName,
                        *announced, fileSize));
      }
      const TSimpleMsgPack* data = reply->GetO("data");
      const auto bytes = data ? data->ValueBytes() : std::span<const std::uint8_t>{};
      if (bytes.size() > fileSize - received)
        FImpl->Broken(fmt::format("sent more bytes of {} than the {} it announced", aFileName, fileSize));
      if (bytes.empty() && received < fileSize)
        throw EClientError(fmt::format("{} shrank on the server while it was read", aFileName));
      if (!out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw ELocalFileError(fmt::format("cannot write {}", Utf8FromPath(part)));
      received += bytes.size();
      if (aProgress) aProgress(received, fileSize);
      if (received >= fileSize) break;
    }
    out.close();
    if (!out) throw ELocalFileError(fmt::format("cannot write {}", Utf8FromPath(part)));
    std::error_code ec;
    fs::rename(part, aLocalFile, ec);
    if (ec)
      throw ELocalFileError(
          fmt::format("cannot rename {} to {}: {}", Utf8FromPath(part), Utf8FromPath(aLocalFile), ec.message()));
    return received;
  } catch (...) {
    discard();
    throw;
  }
}

void TUploadClient::Delete(const std::string& aCatalog, const std::string& aFileName, const std::string& aSha1) {
  auto request = Request(4);
  request->SetS("catalog", aCatalog);
  request->SetS("fileName", aFileName);
  request->SetS("filehash", aSha1);
  FImpl->Call(*request);
}

// Carries a single catalog along with the two names; a refusal reaches the caller as EServerError,
// raised in Receive.
void TUploadClient::Copy(const std::string& aCatalog, const std::string& aFileName, const std::string& aNewFileName) {
  auto request = Request(5);
  request->SetS("catalog", aCatalog);
  request->SetS("fileName", aFileName);
  request->SetS("newFile", aNewFileName);
  FImpl->Call(*request);
}

std::vector<TUploadClient::TTrashItem> TUploadClient::TrashList() {
  auto request = Request(0);
  request->SetS("cmd.trash", "list");
  const auto reply = FImpl->Call(*request);
  if (!reply->GetO("trashCount")) throw EClientError("the server keeps no trash (it is older than this picctl)");
  std::vector<TTrashItem> items;
  if (const TSimpleMsgPack* list = reply->GetO("trash")) {
    for (int i = 0; i < list->Count(); ++i) {
      const TSimpleMsgPack& node = list->Items(i);
      TTrashItem item;
      item.Id = node.Name();
      for (int k = 0; k < node.Count(); ++k) {
        const TSimpleMsgPack& field = node.Items(k);
        if (field.Name() == "original") item.Original = field.AsString();
        if (field.Name() == "reason") item.Reason = field.AsString();
        if (field.Name() == "time") item.Time = field.AsString();
        if (field.Name() == "file") item.HasFile = field.AsInteger() != 0;
        if (field.Name() == "rows") item.Rows = field.AsInteger();
        if (field.Name() == "hash") item.Hash = field.AsString();
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

std::string TUploadClient::TrashRestore(const std::string& aId) {
  auto request = Request(0);
  request->SetS("cmd.trash", "restore");
  request->SetS("trashId", aId);
  const auto reply = FImpl->Call(*request);
  if (!reply->GetO("original")) throw EClientError("the server keeps no trash (it is older than this picctl)");
  return reply->GetS("original");
}

std::string HostPort(const std::string& aHost, std::uint16_t aPort) {
  return aHost.find(':') != std::string::npos ? fmt::format("[{}]:{}", aHost, aPort)
                                              : fmt::format("{}:{}", aHost, aPort);
}

void CheckLocalRoom(const fs::path& aFile, std::uint64_t aBytes) {
  fs::path dir = aFile.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const fs::space_info space = fs::space(dir, ec);
  if (ec) return;  // unknown: the writes themselves fail when the disk is full
  if (aBytes > space.available)
    throw ELocalFileError(
        fmt::format("the server announces {} bytes for {}, more than the {} free there; nothing was saved", aBytes,
                    Utf8FromPath(aFile), space.available));
}

// Gives the same upper-case form as the Sha1 in an upload's result, so the two can be compared
// directly.
std::string LocalFileSha1(const fs::path& aFile) {
  std::ifstream file(aFile, std::ios::binary);
  if (!file) throw ELocalFileError(fmt::format("cannot read {}", Utf8FromPath(aFile)));
  TSha1 digest;
  std::vector<char> piece(64 * 1024);
  // The last short read fails yet delivers bytes, hence the test of gcount. A file of 100 KiB
  // gives 64 KiB, then a failed read with 36 KiB that still count, then 0, which ends the loop.
  while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0)
    digest.Update(piece.data(), static_cast<std::size_t>(file.gcount()));
  // Reaching the end sets only the eof and fail bits, so bad() singles out a real read error and
  // keeps the digest of a truncated read from being returned.
  if (file.bad()) throw ELocalFileError(fmt::format("cannot read {}", Utf8FromPath(aFile)));
  return digest.HexUpper();
}

}  // namespace picserver::client
