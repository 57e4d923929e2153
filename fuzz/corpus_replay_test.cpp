// Replays the committed fuzz corpus through the fuzz entry points, so every test run
// checks the inputs the fuzzers found interesting without needing clang.

#include "corpus_replay.h"
#include "fuzz_targets.h"

namespace picserver::fuzz {
namespace {

TEST(FuzzCorpus, DocumentDecoder) { EXPECT_GT(ReplayCorpus("document_decoder", FuzzDocumentDecoder), 0u); }

TEST(FuzzCorpus, FrameDecoder) { EXPECT_GT(ReplayCorpus("frame_decoder", FuzzFrameDecoder), 0u); }

TEST(FuzzCorpus, ProxyHeader) { EXPECT_GT(ReplayCorpus("proxy_header", FuzzProxyHeader), 0u); }

}  // namespace
}  // namespace picserver::fuzz
