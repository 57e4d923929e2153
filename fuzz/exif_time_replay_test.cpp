/*
 * Replays the exif_time corpus and fails if no input ran.
 */
#include "corpus_replay.h"
#include "fuzz_targets.h"

namespace picserver::fuzz {
namespace {

TEST(FuzzCorpus, ExifTime) { EXPECT_GT(ReplayCorpus("exif_time", FuzzExifTime), 0u); }

}  // namespace
}  // namespace picserver::fuzz
