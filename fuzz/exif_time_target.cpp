// The EXIF capture-time reader (client/exif_time.h), for the libFuzzer binary and the
// corpus replay in client_test.
#include <cstdlib>
#include <span>

#include "client/exif_time.h"
#include "fuzz_targets.h"

namespace picserver::fuzz {

int FuzzExifTime(const std::uint8_t* pvData, std::size_t aSize) {
  const std::span<const std::uint8_t> input(pvData, aSize);
  const auto whole = client::ExifCaptureTime(input);
  if (whole) {
    const auto& p = *whole;
    if (p.Year < 1900 || p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > 31 || p.Hour > 23 || p.Minute > 59 ||
        p.Second > 59 || p.Millisecond < 0 || p.Millisecond > 999)
      std::abort();
  }
  // A shorter head never gives another time than the whole.
  if (aSize > 0) {
    const auto cut = client::ExifCaptureTime(input.first(aSize / 2));
    if (cut && (!whole || !(*cut == *whole))) std::abort();
  }
  return 0;
}

}  // namespace picserver::fuzz
