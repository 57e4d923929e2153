// Replays the committed web_route corpus inside browse_test (the target needs the
// browsing library, which message_test does not link).

#include "corpus_replay.h"
#include "fuzz_targets.h"

namespace picserver::fuzz {
namespace {

TEST(FuzzCorpus, WebRoute) { EXPECT_GT(ReplayCorpus("web_route", FuzzWebRoute), 0u); }

}  // namespace
}  // namespace picserver::fuzz
