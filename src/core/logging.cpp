#include "core/logging.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/check.h"
#include "core/console_helpers.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/panic.h"
#include "platform/services.h"

namespace kestrovan::core {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_style(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

void append_styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
  if (colour)
    out += style;
  out += text;
  if (colour)
    out += kReset;
}

void append_fields(std::string& out,
                   bool colour,
                   const log::Field* begin,
                   const log::Field* end,
                   std::string_view separator) {
  for (const auto* f = begin; f != end; ++f) {
    if (f != begin)
      out += separator;
    append_styled(out, colour, kItalic, f->name);
    out += '=';
    out += f->value;
  }
}

}  // namespace

std::string format_log_time(platform::SystemTime time) {
  using namespace std::chrono;
  using seconds_t = std::chrono::seconds;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const sys_seconds whole{seconds_t(seconds)};
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction);
}

std::string format_record_line(const log::Record& record, platform::SystemTime time, bool colour) {
  std::string out;
  out.reserve(128);
  append_styled(out, colour, kDim, format_log_time(time));
  out += ' ';
  append_styled(out, colour, level_style(record.level),
                fmt::format("{:>5}", log::level_name(record.level)));
  out += ' ';
  for (const auto& span : record.spans) {
    append_styled(out, colour, kBold, span.name);
    if (span.fields && !span.fields->empty()) {
      append_styled(out, colour, kBold, "{");
      append_fields(out, colour, span.fields->data(), span.fields->data() + span.fields->size(),
                    " ");
      append_styled(out, colour, kBold, "}");
    }
    out += ':';
  }
  if (!record.spans.empty())
    out += ' ';
  append_styled(out, colour, kDim, record.target);
  append_styled(out, colour, kDim, ":");
  out += ' ';
  out += record.message;
  for (const auto& f : record.fields) {
    out += ' ';
    append_styled(out, colour, kItalic, f.name);
    out += '=';
    out += f.value;
  }
  out += '\n';
  return out;
}

void LogSink::write_to_stdout(std::string_view line) {
  // One fwrite per record: stdio's own stream lock keeps it whole among other threads' output.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

LogSink::LogSink(LogFilter filter,
                 bool console_colour,
                 std::unique_ptr<RotatingLogFile> file,
                 ConsoleOut console,
                 Now now)
    : filter_(std::move(filter)),
      console_colour_(console_colour),
      console_(std::move(console)),
      now_(std::move(now)),
      file_(std::move(file)) {
  if (!now_)
    now_ = [] { return platform::clock().system_now(); };
}

bool LogSink::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void LogSink::write(const log::Record& record) {
  if (!filter_.enabled(record.level, record.target))
    return;
  const auto time = now_();
  if (console_)
    console_(format_record_line(record, time, console_colour_));
  if (file_) {
    const std::string line = format_record_line(record, time, false);
    std::lock_guard lock(file_mutex_);
    file_->write(line);
  }
}

void init_logging(const std::optional<std::filesystem::path>& log_file, LogFilter filter) {
  std::unique_ptr<RotatingLogFile> file;
  if (log_file)
    file = std::make_unique<RotatingLogFile>(*log_file);
  const bool colour = enable_virtual_terminal_output();
  // Lives until the process ends; records may be emitted from any thread until then.
  auto* sink = new LogSink(std::move(filter), colour, std::move(file));
  if (!log::install_sink(sink)) {
    delete sink;
    platform::fatal("failed to set global default subscriber");
  }
}

void init_logging(const std::optional<std::filesystem::path>& log_file,
                  std::string_view filter_text) {
  auto filter = LogFilter::parse(filter_text);
  CHECK(filter.has_value());
  init_logging(log_file, std::move(*filter));
}

void default_log_filter_init(const std::optional<std::filesystem::path>& log_file) {
  init_logging(log_file, LogFilter::from_env_value(platform::machine().env(kLogFilterEnv)));
}

void service_log_filter_init(const std::optional<std::filesystem::path>& log_file) {
  init_logging(log_file, kServiceLogFilter);
}

std::filesystem::path uninstall_log_path() {
  return platform::machine().temp_dir() / "Kestrovan-uninstall.log";
}

}  // namespace kestrovan::core
