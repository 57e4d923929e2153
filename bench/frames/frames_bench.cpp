// Reassembly of a 1 MiB frame: arriving in 4 KiB pieces (the decoder is called after
// every piece, as the receive loop does) against the same frame arriving whole. The
// connection's decoder lives across frames, as it does on a connection.

#include <benchmark/benchmark.h>

#include "message/frame_codec.h"

namespace picserver {
namespace {

TBytes OneMebibyteFrame() {
  TBytes payload(1 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  TBytes frame;
  TIOCPStreamEncoder().Encode(payload, frame);
  return frame;
}

void Reassemble(benchmark::State& aState) {
  const auto frame = OneMebibyteFrame();
  const auto piece = aState.range(0) == 0 ? frame.size() : static_cast<std::size_t>(aState.range(0));
  TIOCPStreamDecoder decoder;
  std::size_t payloads = 0;
  const auto onPayload = [&](std::unique_ptr<TMemoryStream> aPayload) {
    benchmark::DoNotOptimize(aPayload->Data());
    ++payloads;
  };
  for (auto _ : aState) {
    for (std::size_t offset = 0; offset < frame.size(); offset += piece) {
      const std::span<const std::uint8_t> bytes(frame.data() + offset, std::min(piece, frame.size() - offset));
      if (!decoder.Receive(bytes, onPayload)) aState.SkipWithError("connection closed");
    }
  }
  if (payloads != static_cast<std::size_t>(aState.iterations())) aState.SkipWithError("payload count");
  aState.SetBytesProcessed(static_cast<std::int64_t>(aState.iterations() * frame.size()));
}

// Argument: the piece size; 0 stands for the whole frame at once.
BENCHMARK(Reassemble)->Arg(4096)->Arg(0)->MinTime(0.5);

}  // namespace
}  // namespace picserver

BENCHMARK_MAIN();
