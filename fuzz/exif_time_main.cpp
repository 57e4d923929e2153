/*
 * Hands each libFuzzer input unchanged to the EXIF capture-time target.
 */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pvData, std::size_t aSize) {
  return picserver::fuzz::FuzzExifTime(pvData, aSize);
}
