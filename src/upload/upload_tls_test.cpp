// The upload service's TLS listener, with certificates the test makes in its own process,
// through the client library and through raw TLS handshakes.

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "client/upload_client.h"
#include "common/access_rights.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/testing/test_audit.h"
#include "common/testing/test_certificates.h"
#include "common/testing/test_file_access.h"
#include "upload/testing/test_client.h"
#ifndef _WIN32
#include "upload/testing/test_idle_connections.h"
#endif
#include "upload/upload_server.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;

using testing::MakeAuthority;
using testing::MakeCertificate;
using wire::Bytes;

// A TLS client on plain Asio, for what the client library never does: pipelining, a
// small receive buffer, reading nothing for a while.
struct TRawTls {
  // Members are built in this order and destroyed in reverse: Stream holds references to Io and
  // Context, so both must come before it.
  asio::io_context Io;
  ssl::context Context{ssl::context::tls_client};
  ssl::stream<asio::ip::tcp::socket> Stream{Io, Context};

  // aReceiveBuffer: a fixed receive buffer (0: the system's), so that replies back up.
  TRawTls(const fs::path& ca, int port, int aReceiveBuffer = 0) {
    // This authority is the one root loaded here, so a server certificate signed by another fails
    // the handshake. Trust, verify mode and host name are all set before the handshake, because
    // that is when OpenSSL applies them.
    Context.load_verify_file(ca.string());
    Stream.set_verify_mode(ssl::verify_peer);
    SSL_set1_host(Stream.native_handle(), "127.0.0.1");
    auto& socket = Stream.next_layer();
    // Opened by hand rather than by connect, so that the buffer size can be set first: TCP settles
    // its window scaling while connecting, and a small buffer set later may not hold the peer back
    // as intended.
    socket.open(asio::ip::tcp::v4());
    if (aReceiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(aReceiveBuffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    Stream.handshake(ssl::stream_base::client);
  }
  // True when the server ends the connection within the time, without a byte more.
  bool WaitClosed(std::chrono::seconds aTimeout = std::chrono::seconds(10)) {
    std::uint8_t byte = 0;
    // would_block marks a read that has not finished. An arriving byte turns it into success and a
    // timeout leaves it as it is, and both give false; an end of stream or a reset gives true.
    boost::system::error_code result = asio::error::would_block;
    Stream.async_read_some(asio::buffer(&byte, 1),
                           [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without waiting for the read.
    Io.restart();
    Io.run_for(aTimeout);
    return result && result != asio::error::would_block;
  }
};

// Gives each test its own directory tree, two certificate authorities and at most one server at a
// time. A test calls StartTls, or Make and then Start, before it asks for client options, since
// those need the port the running server chose.
class UploadTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random numbers in the name keep test processes running side by side out of each other's
    // directories.
    std::random_device device;
    FRoot = fs::temp_directory_path() / ("picserver_tls_" + std::to_string(device()) + std::to_string(device()));
    FStore = FRoot / "store";
    fs::create_directories(FStore);
    PublishStorageDir(Utf8FromPath(FStore) + "/");
    // Two unrelated authorities: "ca" signs server and alice, "ca2" signs server2. A client that
    // trusts one therefore has to reject a server certificate from the other.
    MakeAuthority(FRoot, "ca");
    MakeAuthority(FRoot, "ca2");
    MakeCertificate(FRoot, "ca", "server", true);
    MakeCertificate(FRoot, "ca2", "server2", true);
    MakeCertificate(FRoot, "ca", "alice", false);
  }
  void TearDown() override {
    // The server goes first, since its log and its store lie inside the tree removed next. The
    // error_code overload keeps a failed removal from throwing out of the teardown.
    FServer.reset();
    std::error_code ignored;
    fs::remove_all(FRoot, ignored);
  }
  // A server made with aConfig and the TLS listener on these files (the log in the
  // test's directory), started at free ports.
  void StartTls(const std::string& server = "server", bool clientCa = false, TUploadServerConfig aConfig = {}) {
    aConfig.Tls = {
        .Port = 0,
        .Files = {FRoot / (server + ".pem"), FRoot / (server + ".key"), clientCa ? FRoot / "ca.pem" : fs::path()}};
    Make(std::move(aConfig));
    FServer->Start(0);
  }
  void Make(TUploadServerConfig aConfig) {
    // The old server is destroyed before the new one is built, so the two never overlap on the log
    // directory or the store. The new one is not started here, which lets a test check how Start
    // fails.
    FServer.reset();
    aConfig.InternalLogDirectory = FRoot / "log";
    FServer.emplace(std::move(aConfig));
  }
  // Reads the port from the running server, so it must be called after StartTls and again after
  // each restart. The argument picks the authority the client trusts, not the one that signed the
  // server.
  client::TConnectOptions Tls(const std::string& ca = "ca") {
    client::TConnectOptions options;
    options.Port = static_cast<std::uint16_t>(FServer->TlsPort());
    options.Tls = true;
    options.CaFile = FRoot / (ca + ".pem");
    options.IoTimeout = std::chrono::seconds(10);
    return options;
  }
  fs::path LocalFile(std::size_t size) {
    std::string bytes(size, '\0');
    // The fixed seed makes the content depend on the size alone: a second call with the same size
    // writes the same file again. Patterned zeros would hide blocks that were swapped or lost;
    // these bytes show them in the hash.
    std::mt19937 generator(7);
    for (auto& b : bytes) b = static_cast<char>(generator());
    const fs::path file = FRoot / ("local" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  fs::path FRoot, FStore;
  std::optional<TCoderTcpServer> FServer;
};

TEST_F(UploadTlsTest, FramesTravelInsideTlsWhileThePlainPortAnswersUnchanged) {
  StartTls();
  ASSERT_NE(FServer->TlsPort(), 0);
  client::TUploadClient secure(Tls());
  // 3145745 bytes: the transfer spans many TLS records, which hold at most 16 KB each, and ends on
  // an uneven remainder.
  const fs::path file = LocalFile(3 * 1024 * 1024 + 17);
  const auto result = secure.Upload(file, "S1-U1\\A-K1", "1.jpg");
  EXPECT_EQ(result.Size, fs::file_size(file));
  EXPECT_EQ(secure.Download("S1-U1\\A-K1", "1.jpg", FRoot / "back.jpg"), fs::file_size(file));
  EXPECT_EQ(client::LocalFileSha1(FRoot / "back.jpg"), client::LocalFileSha1(file));

  client::TConnectOptions plainOptions;
  plainOptions.Port = static_cast<std::uint16_t>(FServer->Port());
  client::TUploadClient plain(plainOptions);
  plain.Upload(file, "S1-U1\\A-K1", "2.jpg");
  // The picture sent through TLS is visible through the plain port, so both listeners work on one
  // store.
  EXPECT_TRUE(plain.Info("S1-U1\\A-K1", "1.jpg").Exists);
  secure.Ping();
  // A plain client on the TLS port, and a TLS client on the plain port, get no frames.
  client::TConnectOptions wrongPort = plainOptions;
  wrongPort.Port = static_cast<std::uint16_t>(FServer->TlsPort());
  // Neither side may ever answer the other's bytes, so the short limit bounds how long the wrong
  // pairing can wait.
  wrongPort.IoTimeout = std::chrono::seconds(2);
  EXPECT_THROW(client::TUploadClient(wrongPort).Ping(), client::EConnectionError);
  auto tlsOnPlain = Tls();
  tlsOnPlain.Port = static_cast<std::uint16_t>(FServer->Port());
  tlsOnPlain.ConnectTimeout = std::chrono::seconds(2);
  // The handshake belongs to the constructor, so no Ping is needed for the failure. The braces
  // matter: with parentheses the statement would declare a new variable called tlsOnPlain instead
  // of connecting.
  EXPECT_THROW(client::TUploadClient{tlsOnPlain}, client::EConnectionError);
}

TEST_F(UploadTlsTest, TheServerNameAndAuthorityAreChecked) {
  StartTls();
  auto wrongName = Tls();
  // Changes only the name the certificate is checked against; the connection still goes to the
  // same listener, and the authority is still the right one.
  wrongName.ServerName = "other.example";
  try {
    client::TUploadClient client(wrongName);
    FAIL() << "connected to a server whose certificate names another";
  } catch (const client::EConnectionError& e) {
    // The text is checked as well as the type, because a refused connection or a timeout raises
    // the same exception and would prove nothing about the name.
    EXPECT_NE(std::string(e.what()).find("not trusted"), std::string::npos) << e.what();
  }
  EXPECT_THROW(client::TUploadClient{Tls("ca2")}, client::EConnectionError);
  auto byName = Tls();
  // Here the address is a name, which the certificate has to cover too. A trust failure is thrown
  // on and fails the test, while other connection errors are let pass.
  byName.Host = "localhost";
  try {
    client::TUploadClient(byName).Ping();
  } catch (const client::EConnectionError& e) {
    // A host without a loopback name for localhost's address family is not this test's.
    if (std::string(e.what()).find("not trusted") != std::string::npos) throw;
  }
}

TEST_F(UploadTlsTest, OnlyTls12And13AreSpoken) {
  StartTls();
  struct TCase {
    int Version;
    bool Accepted;
  };
  // The handshake is tried once for each version, on a new context and connection, so no session
  // or setting carries over.
  for (const TCase c : {TCase{TLS1_VERSION, false}, TCase{TLS1_1_VERSION, false}, TCase{TLS1_2_VERSION, true},
                        TCase{TLS1_3_VERSION, true}}) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    // At its usual level OpenSSL may refuse the old versions on the client's side. Level 0 lets
    // the client offer them, so that the refusal comes from the server.
    SSL_CTX_set_security_level(context.native_handle(), 0);
    // The same value as minimum and maximum pins the client to one version; otherwise it could
    // negotiate a newer one and the old cases would succeed.
    SSL_CTX_set_min_proto_version(context.native_handle(), c.Version);
    SSL_CTX_set_max_proto_version(context.native_handle(), c.Version);
    // The certificate is not checked, which leaves the protocol version as the thing that decides
    // the result.
    context.set_verify_mode(ssl::verify_none);
    ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(FServer->TlsPort())});
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.Accepted) << std::hex << c.Version << ": " << ec.message();
  }
}

TEST_F(UploadTlsTest, AKeyOpenToOthersOrFilesThatDoNotMatchAreRefused) {
  // Mode 0644: the owner may read and write, the group and others may read.
  testing::SetFileAccess(FRoot / "server.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                   fs::perms::others_read);
  try {
    StartTls();
    FAIL() << "started with a key others may read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
  }
  // StartTls builds the server before starting it, so FServer holds an object even though Start
  // threw.
  EXPECT_FALSE(FServer->Active());
  // Pairs the server's certificate with alice's key. StartTls takes both files from one name and
  // cannot make this mismatch, hence Make and a separate Start.
  Make({.Tls = {.Port = 0, .Files = {FRoot / "server.pem", FRoot / "alice.key", {}}}});
  EXPECT_THROW(FServer->Start(0), std::runtime_error);
  EXPECT_FALSE(FServer->Active());
}

TEST_F(UploadTlsTest, AClientCertificateNamesTheClient) {
  TAuditFileReader audit(FRoot / "audit");
  StartTls("server", true);
  auto anonymous = Tls();
  anonymous.IoTimeout = std::chrono::seconds(2);
  // The Ping is part of the check: in TLS 1.3 the client can finish its handshake before the
  // server has judged the client's certificate, so the refusal may appear only at the first
  // exchange.
  EXPECT_THROW(client::TUploadClient(anonymous).Ping(), client::EConnectionError);
  auto alice = Tls();
  alice.CertFile = FRoot / "alice.pem";
  alice.KeyFile = FRoot / "alice.key";
  client::TUploadClient client(alice);
  client.Upload(LocalFile(100), "S1-U1", "a.jpg");
  const auto lines = audit.Next();
  ASSERT_FALSE(lines.empty());
  // The last line is the newest entry, the upload just made. The identity is the certificate's
  // name, and the address is recorded beside it, not replaced by it.
  EXPECT_EQ(lines.back()["identity"], "alice") << lines.back().dump();
  EXPECT_EQ(lines.back()["address"], "127.0.0.1") << lines.back().dump();
}

TEST_F(UploadTlsTest, AReloadServesNewConnectionsAndKeepsOpenOnes) {
  StartTls();
  client::TUploadClient before(Tls());
  before.Ping();
  // The certificate exists but its key does not, so the reload throws as a whole; the next line
  // connects with the old authority to show that nothing was half replaced.
  EXPECT_THROW(FServer->ReloadTls({FRoot / "server2.pem", FRoot / "missing.key", {}}), std::runtime_error);
  client::TUploadClient{Tls()}.Ping();  // the files in force stay
  FServer->ReloadTls({FRoot / "server2.pem", FRoot / "server2.key", {}});
  // From here on new handshakes get server2's certificate: trusting "ca2" works and trusting "ca"
  // no longer does.
  client::TUploadClient{Tls("ca2")}.Ping();
  EXPECT_THROW(client::TUploadClient{Tls()}, client::EConnectionError);
  // This connection made its handshake before either reload and goes on with the session it has.
  before.Ping();
}

TEST_F(UploadTlsTest, APROXYHeaderFromATrustedProxyComesBeforeTls) {
  TUploadAccessOptions access;
  access.ProxyFrom = TAddressList::Parse("127.0.0.1");
  access.Allow = TAddressList::Parse("192.0.2.0/24");
  StartTls("server", false, {.Access = access});
  for (const bool named : {true, false}) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    context.load_verify_file((FRoot / "ca.pem").string());
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(FServer->TlsPort())});
    // The proxy names a client inside UploadAllow; its own health check names none.
    const std::string header = named ? "PROXY TCP4 192.0.2.7 127.0.0.1 5555 9984\r\n" : "PROXY UNKNOWN\r\n";
    // Written to the TCP socket beneath the TLS stream, so the header travels in the clear ahead
    // of the first handshake byte.
    asio::write(stream.next_layer(), asio::buffer(header));
    SSL_set1_host(stream.native_handle(), "127.0.0.1");
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (!named) {
      EXPECT_TRUE(ec) << "a client outside UploadAllow got a handshake";
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    const auto frame = wire::Frame(wire::Encode(wire::Request(6)));
    asio::write(stream, asio::buffer(frame));
    // Ten bytes are a reply's fixed header. The read reports an error unless all ten arrive, which
    // is enough to show that the server answered inside TLS.
    std::array<std::uint8_t, 10> reply{};
    asio::read(stream, asio::buffer(reply), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

#ifndef _WIN32  // descriptor limits are Linux's: Windows has no count of handles to respect
// With the cap derived from the descriptor limit, a TLS connection counts as one, as a
// plain one does (TLS runs on its own socket, which is all it holds), from the moment it
// is accepted: the last place takes a TLS client, and then neither kind gets in, nor
// while a handshake is under way.
TEST_F(UploadTlsTest, ATlsConnectionCountsOnceAgainstADerivedCap) {
  testing::TDescriptorLimitScope limit;
  if (limit.Original().rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit below 1200";
  testing::TIdleConnectionHolder idle;  // before the limit is lowered
  ASSERT_TRUE(limit.Set(1024, limit.Original().rlim_max));
  StartTls();
  // Read after the start, because the cap comes from the descriptor limit lowered above.
  const int cap = FServer->MaxConnections();
  // The server counts connections on its own threads, so the test polls: 1000 waits of 5 ms, about
  // 5 seconds, and then a last comparison that gives false if the number was never reached.
  const auto clients = [&](int aCount) {
    for (int i = 0; i < 1000 && FServer->ClientCount() != aCount; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FServer->ClientCount() == aCount;
  };
  // Plain connections fill all places but one; the TLS client below must fit into the last. If it
  // counted twice, it would be refused here.
  ASSERT_TRUE(idle.Open(FServer->Port(), cap - 1));
  ASSERT_TRUE(clients(cap - 1));
  std::optional<client::TUploadClient> last(Tls());
  last->Ping();
  ASSERT_TRUE(clients(cap));
  client::TConnectOptions plain;
  plain.Port = static_cast<std::uint16_t>(FServer->Port());
  plain.IoTimeout = std::chrono::seconds(2);
  auto tls = Tls();
  tls.IoTimeout = std::chrono::seconds(2);
  EXPECT_THROW(client::TUploadClient{plain}.Ping(), client::EConnectionError);
  EXPECT_EQ(FServer->DataMonitor().FConnectionRefusedCounter.load(), 1);
  last.reset();
  // Waits until the server has released the place. Without this the next connection could still
  // meet a full server and be refused itself.
  ASSERT_TRUE(clients(cap - 1));
  // A handshake under way holds the place it takes.
  wire::Client silent(FServer->TlsPort());
  ASSERT_TRUE(clients(cap));
  EXPECT_THROW(client::TUploadClient{tls}.Ping(), client::EConnectionError);
  EXPECT_EQ(FServer->DataMonitor().FConnectionRefusedCounter.load(), 2);
  silent.Close();
  idle.Release();
  // Back at zero, no place was leaked by the refused clients or the unfinished handshake, and a
  // new TLS client gets in.
  ASSERT_TRUE(clients(0));
  client::TUploadClient{Tls()}.Ping();
}
#endif

// Frames sent far ahead of their replies, and replies the client takes slowly: the
// connection pauses reading at its queue's limit while the session may hold decrypted
// bytes the socket no longer has, and sends large replies in pieces, from the logic
// worker first and then from its strand. Every reply comes, in order, byte-exact.
TEST_F(UploadTlsTest, PipelinedFramesAndRepliesThatBackUpKeepTheirOrder) {
  StartTls();
  // 2.5 MiB, so that downloads starting at 0 and 1048576 return a full 1 MiB and one starting at
  // 2097152 returns the remaining 524288 bytes.
  Bytes content(2621440);
  std::mt19937 generator(11);
  for (auto& b : content) b = static_cast<std::uint8_t>(generator());
  fs::create_directories(FStore / "S1-U1" / "A-K1");
  std::ofstream(FStore / "S1-U1" / "A-K1" / "big.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  constexpr int kCount = 600;
  constexpr int kDownloadEvery = 40;
  const auto isDownload = [](int i) { return i % kDownloadEvery == 0; };
  // The start cycles through three offsets: request 0 gives 0, request 40 gives 1048576, request
  // 80 gives 2097152 and request 120 gives 0 again. Of 600 requests 15 are downloads, and
  // neighbouring ones differ, so swapped replies show.
  const auto downloadStart = [](int i) { return std::int64_t{(i / kDownloadEvery) % 3} * 1048576; };
  Bytes requests;
  for (int i = 0; i < kCount; ++i) {
    const Bytes frame =
        wire::Frame(wire::Encode(isDownload(i) ? wire::Request(1, {{"catalog", std::string("S1-U1\\A-K1")},
                                                                   {"fileName", std::string("big.jpg")},
                                                                   {"start", downloadStart(i)}})
                                               : wire::Request(6, {{"n", std::int64_t{i}}, {"pad", Bytes(3000, 1)}})));
    // All frames are joined in one buffer, which must stay alive and unchanged until the
    // asynchronous write has finished.
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  TRawTls client(FRoot / "ca.pem", FServer->TlsPort(), 16 * 1024);
  // One write and one read in flight on the one thread that runs the stream.
  bool written = false;
  // A blocking write could hang here: the server stops reading once its queue is full, and nobody
  // would be taking its replies. Running asynchronously, the write can wait while the reads make
  // room.
  asio::async_write(client.Stream, asio::buffer(requests), [&](const boost::system::error_code& ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    written = true;
  });
  int replies = 0;
  std::array<std::uint8_t, 10> header{};
  Bytes payload;
  // A std::function, so that the lambda can call itself through its own name. Each round reads one
  // header and one payload and starts the next only after checking them, which lets all rounds
  // share header and payload.
  std::function<void()> readNext = [&] {
    asio::async_read(client.Stream, asio::buffer(header), [&](const boost::system::error_code& ec, std::size_t) {
      // A failed ASSERT leaves only this handler. No further read is started, and the count of
      // replies at the end then falls short as well.
      ASSERT_FALSE(ec) << ec.message() << " after " << replies << " replies";
      // Header bytes 6 to 9 are the payload's length, highest byte first: 00 10 00 20 means
      // 1048608. The checksum below is stored the other way round, in bytes 2 to 5 with the lowest
      // byte first.
      payload.resize((std::size_t{header[6]} << 24) | (header[7] << 16) | (header[8] << 8) | header[9]);
      asio::async_read(client.Stream, asio::buffer(payload), [&](const boost::system::error_code& e, std::size_t) {
        ASSERT_FALSE(e) << e.message();
        ASSERT_EQ(wire::ByteSum(payload),
                  header[2] | (header[3] << 8) | (header[4] << 16) | (std::uint32_t{header[5]} << 24));
        const auto reply = wire::Decode(payload);
        ASSERT_TRUE(wire::Ok(reply.get())) << replies << ": " << wire::Message(reply.get());
        if (isDownload(replies)) {
          const Bytes data = wire::Bin(reply.get(), "data");
          const auto start = static_cast<std::size_t>(downloadStart(replies));
          // The expected size is what is left of the file, capped at 1 MiB: from 2097152 it is
          // 2621440 - 2097152 = 524288.
          ASSERT_EQ(data.size(), std::min<std::size_t>(1048576, content.size() - start)) << replies;
          EXPECT_TRUE(std::equal(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(start)))
              << replies;
        } else {
          // The server returns the "n" it was sent, which was the request's index, so a lost or
          // overtaken reply breaks the equality.
          EXPECT_EQ(wire::Int(reply.get(), "n"), replies);
        }
        if (++replies < kCount) readNext();
      });
    });
  };
  // Nothing is read for a while, so that the server's queue fills.
  asio::steady_timer pause(client.Io, std::chrono::milliseconds(300));
  pause.async_wait([&](const boost::system::error_code&) { readNext(); });
  // Returns as soon as the write and the last read are done; the 60 seconds are only a bound for a
  // connection that stalls.
  client.Io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(written);
  EXPECT_EQ(replies, kCount);
}

// The handshake (a PROXY header before it included) has ProxyHeaderTimeout, and an
// idle TLS connection meets IdleTimeout as a plain one does.
TEST_F(UploadTlsTest, TimeLimitsHoldBeforeAndAfterTheHandshake) {
  TLogCapture log;
  // Each pass starts a new server, so its counters begin at zero, while the log capture spans both
  // passes.
  for (const bool proxied : {false, true}) {
    TUploadAccessOptions access;
    access.ProxyHeaderTimeout = std::chrono::milliseconds(200);
    if (proxied) access.ProxyFrom = TAddressList::Parse("127.0.0.1");
    TUploadServerOptions limits;
    limits.IdleTimeout = std::chrono::milliseconds(300);
    StartTls("server", false, {.Limits = limits, .Access = access});
    wire::Client silent(FServer->TlsPort());
    // The header breaks off before its line end, so the server keeps waiting for the rest. In the
    // other pass it waits for a first TLS byte that never comes.
    if (proxied) silent.SendRaw(Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' '});
    EXPECT_TRUE(silent.WaitClosed()) << proxied;
    // With ProxyFrom set the listener expects a header first, which TRawTls does not send; the
    // idle check therefore runs in the unproxied pass only.
    if (proxied) continue;
    TRawTls idle(FRoot / "ca.pem", FServer->TlsPort());
    const Bytes ping = wire::Frame(wire::Encode(wire::Request(6)));
    asio::write(idle.Stream, asio::buffer(ping));
    std::array<std::uint8_t, 10> header{};
    // The whole reply is taken off the stream before the wait, because WaitClosed counts a
    // leftover byte as a connection still alive.
    asio::read(idle.Stream, asio::buffer(header));
    Bytes payload((std::size_t{header[6]} << 24) | (header[7] << 16) | (header[8] << 8) | header[9]);
    asio::read(idle.Stream, asio::buffer(payload));
    EXPECT_TRUE(idle.WaitClosed());
    // One, not two: the silent connection above ended by the handshake limit, which is not counted
    // as an idle timeout.
    EXPECT_EQ(FServer->DataMonitor().FIdleTimeoutCounter.load(), 1);
  }
  const auto texts = log.Texts();
  EXPECT_EQ(
      std::count_if(texts.begin(), texts.end(),
                    [](const std::string& t) { return t.find("no handshake within 200 ms") != std::string::npos; }),
      2);
}

TEST_F(UploadTlsTest, RightsComeFromTheClientsAddressOrCertificate) {
  TAuditFileReader audit(FRoot / "audit");
  // Every loopback client may read and upload; the certificate alice has a section of her own with
  // all five rights.
  std::ofstream(FRoot / "access.ini") << "[addr 127.0.0.0/8]\nRights=read, upload\n"
                                         "[cert alice]\nRights=read,upload,replace,copy,delete\n";
  // The test and the server share this holder, so a later Set reaches the running server without a
  // restart.
  auto access = std::make_shared<TAccessHolder>();
  access->Set(TAccessRights::Load(FRoot / "access.ini"));
  StartTls("server", true, {.FileCommands = {.Access = access}});
  client::TConnectOptions plainOptions;
  plainOptions.Port = static_cast<std::uint16_t>(FServer->Port());
  client::TUploadClient plain(plainOptions);
  const fs::path file = LocalFile(70'000);
  // An old-style client uploads new pictures as before, and reads them.
  plain.Upload(file, "S1-U1\\A-K1", "1.jpg");
  EXPECT_TRUE(plain.Info("S1-U1\\A-K1", "1.jpg").Exists);
  struct TCase {
    std::function<void()> Call;
    std::string Text;
  };
  // Each call needs a right the address lacks. The first is an upload like the one that succeeded
  // above, but the name now exists, which turns the right needed from "upload" into "replace".
  const TCase refused[] = {
      {[&] { plain.Upload(file, "S1-U1\\A-K1", "1.jpg"); }, "(1.jpg)无权执行此操作:replace"},
      {[&] { plain.Delete("S1-U1\\A-K1", "1.jpg", "ABC"); }, "(1.jpg)无权执行此操作:delete"},
      {[&] { plain.Copy("S1-U1\\A-K1", "1.jpg", "2.jpg"); }, "(1.jpg)无权执行此操作:copy"},
  };
  for (const TCase& c : refused) {
    try {
      c.Call();
      ADD_FAILURE() << "not refused: " << c.Text;
    } catch (const client::EServerError& e) {
      EXPECT_EQ(std::string(e.what()), c.Text);
    }
  }
  EXPECT_EQ(FServer->DataMonitor().FNoRightCounter.load(), 3);
  // The refusals left the store alone: the original is still there and no copy was made.
  EXPECT_TRUE(fs::exists(FStore / "S1-U1/A-K1/1.jpg"));
  EXPECT_FALSE(fs::exists(FStore / "S1-U1/A-K1/2.jpg"));
  const auto lines = audit.Next();
  ASSERT_FALSE(lines.empty());
  // The newest entry belongs to the last refused call, the copy.
  EXPECT_EQ(lines.back()["command"], "copy");
  EXPECT_EQ(lines.back()["result"], "refused");
  EXPECT_EQ(lines.back()["reason"], "no right: copy");

  // The certificate's name carries its own rights.
  auto alice = Tls();
  alice.CertFile = FRoot / "alice.pem";
  alice.KeyFile = FRoot / "alice.key";
  client::TUploadClient secure(alice);
  secure.Copy("S1-U1\\A-K1", "1.jpg", "2.jpg");
  secure.Upload(file, "S1-U1\\A-K1", "1.jpg");
  EXPECT_TRUE(fs::exists(FStore / "S1-U1/A-K1/2.jpg"));
  // A picture in the archive counts as existing: replacing it takes "replace".
  fs::create_directories(FStore / "uploaded/S1-U1/A-K2");
  // The store itself has no 3.jpg under A-K2, so the refusal below can come only from the copy in
  // "uploaded".
  std::ofstream(FStore / "uploaded/S1-U1/A-K2/3.jpg") << "old";
  EXPECT_THROW(plain.Upload(file, "S1-U1\\A-K2", "3.jpg"), client::EServerError);

  // New rights apply to the connections open, from their next command.
  std::ofstream(FRoot / "access.ini", std::ios::trunc) << "[addr 127.0.0.1]\nRights=copy, read\n";
  access->Set(TAccessRights::Load(FRoot / "access.ini"));
  // The same connection as before: copy was refused to it earlier and is now allowed, while
  // upload, allowed earlier, is now refused.
  plain.Copy("S1-U1\\A-K1", "1.jpg", "4.jpg");
  EXPECT_THROW(plain.Upload(file, "S1-U1\\A-K1", "5.jpg"), client::EServerError);
  // Restoring from the trash puts a picture at a name that holds none: "upload".
  try {
    plain.TrashRestore("S1-U1\\A-K1\\1.jpg~20270102T091403517Z");
    ADD_FAILURE() << "a restore without the upload right";
  } catch (const client::EServerError& e) {
    EXPECT_EQ(std::string(e.what()), "(S1-U1\\A-K1\\1.jpg~20270102T091403517Z)无权执行此操作:upload");
  }
}

// Each text has a single defect, and the error must quote the section, right or key at fault so
// that an administrator can find it. The second half checks how a usable file is applied.
TEST(AccessRights, AFileThatCannotBeUsedIsRefusedWithItsSection) {
  const fs::path file = fs::temp_directory_path() / "picserver_access_test.ini";
  struct TCase {
    std::string Text, Error;
  } cases[] = {
      {"[addr 10.0.0.0/33]\nRights=read\n", "[addr 10.0.0.0/33]"},
      {"[cert alice]\nRights=read, fly\n", "unknown right \"fly\""},
      {"[user bob]\nRights=read\n", "[addr RANGE] or [cert NAME]"},
      {"[cert alice]\nRight=read\n", "unknown key \"Right\""},
  };
  for (const TCase& c : cases) {
    // The temporary stream is closed at the end of this statement, so Load reads the complete
    // text.
    std::ofstream(file, std::ios::trunc) << c.Text;
    try {
      TAccessRights::Load(file);
      ADD_FAILURE() << c.Text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
  }
  fs::remove(file);
  // With no file at all there are no restrictions, and even deleting is allowed to an unnamed
  // client.
  const auto none = TAccessRights::Load(file);
  EXPECT_TRUE(none->Allows(TRight::Delete, "", "192.0.2.1"));
  std::ofstream(file) << "[addr ::1, 10.0.0.0/8]\nRights=delete\n";
  const auto some = TAccessRights::Load(file);
  EXPECT_TRUE(some->Allows(TRight::Delete, "", "10.1.2.3"));
  EXPECT_TRUE(some->Allows(TRight::Delete, "", "::ffff:10.1.2.3"));
  EXPECT_FALSE(some->Allows(TRight::Read, "", "10.1.2.3"));
  // Once a file is in force, an address that no section covers gets nothing, unlike the case
  // without a file above.
  EXPECT_FALSE(some->Allows(TRight::Delete, "", "192.0.2.1"));
  fs::remove(file);
}

}  // namespace
}  // namespace picserver
