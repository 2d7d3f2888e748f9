// Sending the diagnostics to support, from the tray menu: the consent box that says what is sent
// and where, the report built within the upload's size limit, the gzip body, the upload to the
// hub as this paired PC, and the outcome box. The flow runs on a plain thread of its own
// ("diagnostics"), never on a thread that drives the asynchronous runtime; at most one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "state/streamer_config.h"

namespace kestrovan::diagnostics {

// Set (by exchange) by the tray before it starts the flow's thread; cleared when the flow ends.
std::atomic<bool>& diagnostics_busy();

inline constexpr uint64_t kFirstLogBudget = 1'572'864;
inline constexpr uint64_t kFirstSetupBudget = 262'144;
inline constexpr uint64_t kLowestLogBudget = 65'536;
inline constexpr uint64_t kLowestSetupBudget = 16'384;
inline constexpr size_t kLargestCompressedBody = 2'097'152;

// Why nothing was sent.
struct DiagnosticsFailure {
  enum class Kind { NotPaired, Collect, Unreachable, TooMany, Refused, TooLarge, Server };
  Kind kind = Kind::NotPaired;
  std::string text;      // Collect, Unreachable
  uint64_t seconds = 0;  // TooMany
  uint16_t status = 0;   // Server

  // "NotPaired", "Collect(\"...\")", "TooMany(90)", "Server(500)".
  std::string debug() const;
};

using UploadOutcome = Result<int64_t, DiagnosticsFailure>;

// What the tray hands over: the pairing and settings files and the log file the streamer
// writes, when it writes one.
struct DiagnosticsContext {
  std::filesystem::path pairing_file;
  std::filesystem::path settings_file;
  std::optional<std::filesystem::path> log_file;
};

// The whole flow on the calling thread: the consent question, the builds, the upload and the
// outcome box, in English or Korean.
void send_diagnostics(const DiagnosticsContext& context, bool korean);

// One gzip stream (deflate level 6, no name or comment, modification time 0, OS byte 255);
// throws Error when compression fails.
std::string gzip_report(std::string_view text);

// POSTs the compressed report to the hub as this PC and reads its answer. Blocks the calling
// thread (at most 60 s).
UploadOutcome upload_diagnostics(const state::StreamerConfig& config, const std::string& body);

// The whole seconds of a Retry-After value: an unsigned decimal number (a leading "+" allowed);
// 3,600 for anything else or no header.
uint64_t retry_after_seconds(const std::optional<std::string>& value);

// The texts the user sees.
std::string consent_text(std::string_view destination, bool korean);
std::string outcome_text(const UploadOutcome& outcome, bool korean);
std::string_view diagnostics_title(bool korean);

}  // namespace kestrovan::diagnostics
