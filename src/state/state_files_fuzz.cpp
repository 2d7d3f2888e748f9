// Fuzz target: the readers of the JSON state files and strict base64 must never crash or hang,
// whatever the bytes; what they read writes back to a text they read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/base64.h"
#include "state/codec_choice_file.h"
#include "state/games_file.h"
#include "state/pairing_now.h"
#include "state/pin_files.h"
#include "state/streamer_config.h"

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first.ok())
    return;
  auto again = read(write(first.value()));
  if (!again.ok() || !(again.value() == first.value()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, de_streamer_config, encode_streamer_config);
  round_trip(text, de_pairing_now, encode_pairing_now);
  round_trip(text, de_pin_stored, encode_pin_stored);
  round_trip(text, de_attempts, encode_attempts);
  round_trip(text, de_phones, encode_phones);
  round_trip(text, de_games_file, encode_games_file);
  round_trip(text, de_codec_stored, [](const CodecStored& s) { return encode_codec_stored(s); });
  if (auto bytes = base64_decode(text)) {
    if (base64_encode(*bytes) != text)
      std::abort();
  }
  return 0;
}
