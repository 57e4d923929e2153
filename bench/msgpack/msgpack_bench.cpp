// Decode and re-encode of upload-service documents: ours (TSimpleMsgPack from the
// payload stream into a fresh reply stream, as a connection does) against msgpack-cxx
// (unpack into an object, pack into a fresh sbuffer), on the same input bytes.
//
// msgpack-cxx is measured twice: with its default unpack, which copies texts and byte
// blocks into its zone, and with a reference function that leaves them in the input
// buffer (its zero-copy mode). Ours shares byte blocks with the payload stream.

#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include <string>

#include "message/msgpack.h"

namespace picserver {
namespace {

const msgpack::unpack_limit kLimit(1 << 16, 1 << 16, 16 << 20, 16 << 20, 16 << 20, 64);

TBytes UploadBlockRequest(std::size_t aDataSize) {
  TSimpleMsgPack request;
  request.SetI("cmd.index", 2);
  request.SetS("fileName", "20261220101530123.jpg");
  request.SetS("catalog", "S01-U07\\A-K123");
  request.SetI("start", 3 * 1048576);
  request.SetB("eof", false);
  TBytes data(aDataSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  request.Add("data", std::move(data));
  return request.EncodeToBytes();
}

TBytes SixFieldReply() {
  TSimpleMsgPack reply;
  reply.SetI("cmd.index", 2);
  reply.SetS("fileName", "20261220101530123.jpg");
  reply.SetS("catalog", "S01-U07\\A-K123");
  reply.SetI("start", 3 * 1048576);
  reply.SetB("eof", true);
  reply.SetB("__result.result", true);
  return reply.EncodeToBytes();
}

// A file-info request: a small request with a nested checksum text.
TBytes FileInfoRequest() {
  TSimpleMsgPack request;
  request.SetI("cmd.index", 3);
  request.SetS("fileName", "20261220101530123.jpg");
  request.SetS("catalog", "S01-U07\\A-K123");
  request.SetS("cmd.checksum", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
  return request.EncodeToBytes();
}

TBytes Input(const benchmark::State& aState) {
  switch (aState.range(0)) {
    case 0:
      return SixFieldReply();
    case 1:
      return FileInfoRequest();
    default:
      return UploadBlockRequest(static_cast<std::size_t>(aState.range(0)));
  }
}

void Ours(benchmark::State& aState) {
  const auto input = Input(aState);
  TMemoryStream payload(input);
  for (auto _ : aState) {
    payload.SetPosition(0);
    TSimpleMsgPack document;
    document.DecodeFromStream(payload);
    TMemoryStream reply;
    document.EncodeToStream(reply);
    benchmark::DoNotOptimize(reply.Data());
    benchmark::ClobberMemory();
  }
  aState.SetBytesProcessed(static_cast<std::int64_t>(aState.iterations() * input.size()));
  aState.SetItemsProcessed(aState.iterations());
}

bool ReferenceEverything(msgpack::type::object_type, std::size_t, void*) { return true; }

template <bool ZeroCopy>
void MsgpackCxx(benchmark::State& aState) {
  const auto input = Input(aState);
  const auto* data = reinterpret_cast<const char*>(input.data());
  for (auto _ : aState) {
    auto handle = msgpack::unpack(data, input.size(), ZeroCopy ? &ReferenceEverything : nullptr, nullptr, kLimit);
    msgpack::sbuffer reply;
    msgpack::pack(reply, handle.get());
    benchmark::DoNotOptimize(reply.data());
    benchmark::ClobberMemory();
  }
  aState.SetBytesProcessed(static_cast<std::int64_t>(aState.iterations() * input.size()));
  aState.SetItemsProcessed(aState.iterations());
}

// Argument: the size of the request's data block; 0 stands for the six-field reply, 1
// for the file-info request.
#define PICSERVER_SIZES Arg(0)->Arg(1)->Arg(64 << 10)->Arg(1 << 20)->MinTime(0.5)
BENCHMARK(Ours)->PICSERVER_SIZES;
BENCHMARK_TEMPLATE(MsgpackCxx, false)->PICSERVER_SIZES;
BENCHMARK_TEMPLATE(MsgpackCxx, true)->PICSERVER_SIZES;

}  // namespace
}  // namespace picserver

BENCHMARK_MAIN();
