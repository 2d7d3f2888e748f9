// The process's logging set-up: one filter beneath two writers, the console (standard output,
// coloured exactly when virtual-terminal output can be switched on) and, when a path is given,
// the rotating log file (plain lines). Installed once per process by start-up, or by the lock
// service and helper with their fixed filter; everything else only emits records (base/log.h).
//
// Record line: "2025-03-01T09:30:05.123456Z  INFO span{a=1}:inner: target: message key=value\n",
// the time in UTC from the platform clock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/log_file.h"
#include "core/log_filter.h"
#include "platform/clock.h"

namespace kestrovan::core {

// RFC 3339 in UTC with six fractional digits: "2025-03-01T09:30:05.123456Z".
std::string format_log_time(platform::SystemTime time);

// One record line with its line feed; with `colour`, level, spans and target carry ANSI styles.
std::string format_record_line(const log::Record& record, platform::SystemTime time, bool colour);

// The sink of the process: filter, console writer and optional file writer.
class LogSink final : public log::Sink {
 public:
  using ConsoleOut = std::function<void(std::string_view line)>;
  using Now = std::function<platform::SystemTime()>;

  // Writes the line to standard output, one write per record, under the standard-output lock;
  // a failed write is passed over.
  static void write_to_stdout(std::string_view line);

  LogSink(LogFilter filter,
          bool console_colour,
          std::unique_ptr<RotatingLogFile> file,
          ConsoleOut console = &write_to_stdout,
          Now now = {});

  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Record& record) override;

 private:
  LogFilter filter_;
  bool console_colour_;
  ConsoleOut console_;
  Now now_;
  std::mutex file_mutex_;
  std::unique_ptr<RotatingLogFile> file_;  // guarded by file_mutex_
};

// Installs the process-wide logging; a second call in one process is a programming error that
// ends the process with "failed to set global default subscriber".
void init_logging(const std::optional<std::filesystem::path>& log_file, LogFilter filter);
// The same with a directive text that must parse.
void init_logging(const std::optional<std::filesystem::path>& log_file,
                  std::string_view filter_text);

// An ordinary mode: KESTROVAN_LOG when it parses, else the default filter.
void default_log_filter_init(const std::optional<std::filesystem::path>& log_file);
// The lock-screen service and helper: "kestrovan_streamer=info", whatever the environment says.
void service_log_filter_init(const std::optional<std::filesystem::path>& log_file);

// The log of an uninstall run that is not the whole-PC step: the user's temporary folder joined
// with "Kestrovan-uninstall.log".
std::filesystem::path uninstall_log_path();

}  // namespace kestrovan::core
