// Arbitrary log bytes through the report and the line redaction: nothing may crash, the text that
// comes out is valid UTF-8, and the pairing token never survives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "diagnostics/redaction.h"
#include "diagnostics/report.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/services.h"
#include "state/text_rules.h"

namespace fs = std::filesystem;
using namespace kestrovan;

namespace {

// One folder per fuzzing process, holding the one log file each input rewrites.
const fs::path& scratch() {
  static const fs::path folder = [] {
    auto services = std::make_unique<platform::Services>();
    services->clock = std::make_unique<platform::ManualClock>();
    services->files = platform::make_linux_files("S-1-5-21-1-1-1-1001");
    platform::install(std::move(services));
    const fs::path f =
        fs::temp_directory_path() / ("kestrovan-report-fuzz-" + std::to_string(getpid()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

// A token of 8 to 15 letters and digits taken from the input.
std::string token_from(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  const size_t length = 8 + (bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % 8);
  for (size_t k = 0; k < length; ++k) {
    const uint8_t b = k + 1 < bytes.size() ? static_cast<uint8_t>(bytes[k + 1]) : k;
    token += kAlphabet[b % kAlphabet.size()];
  }
  return token;
}

void check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path& folder = scratch();
  const std::string token = token_from(bytes);
  // The replacement texts hold these words: such a token cannot be told from them.
  const bool checkable = token != "redacted" && token != "loopback";

  // The log: the input with the token inside it, as a URL query would carry it.
  const size_t middle = size / 2;
  const std::string log = std::string(bytes.substr(0, middle)) + "?token=" + token + "&" +
                          std::string(bytes.substr(middle));
  std::ofstream(folder / "streamer.log", std::ios::binary | std::ios::trunc) << log;

  state::StreamerConfig config;
  config.server = "https://u:p@hub.test/";
  config.token = token;
  config.name = state::utf8_lossy(bytes.substr(0, std::min<size_t>(size, 64)));  // JSON text
  const diagnostics::SystemFacts facts{"0.5.11", "-", false, "Windows", {}, "Ready"};
  const std::string report = diagnostics::diagnostics_report_text(
      facts, {folder / "streamer.json", folder / "streamer.toml"}, folder / "streamer.log", config,
      1 + size % 4096, 1024);
  check(is_valid_utf8(report));
  check(report.find("\nserver: https://hub.test/\n") != std::string::npos);
  if (checkable)
    check(report.find(token) == std::string::npos);

  const std::string line = state::utf8_lossy(bytes);
  check(is_valid_utf8(diagnostics::redact_line(line)));
  const std::string redacted = diagnostics::redact_report(log, diagnostics::secret_list(token));
  if (checkable)
    check(redacted.find(token) == std::string::npos);
  return 0;
}
