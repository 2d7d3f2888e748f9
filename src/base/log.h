// The logging front end every folder emits through. A record has a level, a target (the module
// path, "kestrovan_streamer::hub"), a message and named fields, and sits inside the spans open on
// its thread. The process installs one sink (core's logging set-up: filter, console and file);
// until then records at info and above go to standard error in the plain record form.
//
//   KLOG_INFO("kestrovan_streamer::hub", "connected", {"server", url}, {"attempt", n});
//
// Field values are formatted with fmt ("{}"). Secrets (tokens, PINs, keys, passwords) never go into
// a field or a message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrovan::log {

// Most to least severe; a filter level lets through itself and everything more severe.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}

  std::string_view name;
  std::string value;
};

// One span of the thread's span stack, as the record sees it.
struct SpanView {
  std::string_view name;
  const std::vector<Field>* fields;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
  std::vector<SpanView> spans;  // outermost first
};

// The sink: decides what is kept and writes it. Installed once per process.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; returns false (and changes nothing) when one is installed.
bool install_sink(Sink* sink);
// Test scope only: replaces the sink unconditionally and returns the previous one (may be null).
// Once it returns, no thread writes to the sink it replaced (writes under way are waited for), so
// that sink may be destroyed.
Sink* replace_sink_for_testing(Sink* sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A named span with fields; records emitted on this thread while it lives are inside it.
class Span {
 public:
  explicit Span(std::string name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string name_;
  std::vector<Field> fields_;
};

// The spans open on the calling thread, outermost first.
std::vector<SpanView> current_spans();

// The plain record line without time and colour: "LEVEL spans target: message a=b".
std::string format_body(const Record& record);

}  // namespace kestrovan::log

#define KLOG(level, target, message, ...)                                            \
  do {                                                                               \
    if (::kestrovan::log::enabled(level, target))                                    \
      ::kestrovan::log::emit(level, target, message, {__VA_ARGS__});                 \
  } while (false)

#define KLOG_ERROR(target, message, ...) KLOG(::kestrovan::log::Level::Error, target, message, __VA_ARGS__)
#define KLOG_WARN(target, message, ...) KLOG(::kestrovan::log::Level::Warn, target, message, __VA_ARGS__)
#define KLOG_INFO(target, message, ...) KLOG(::kestrovan::log::Level::Info, target, message, __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) KLOG(::kestrovan::log::Level::Debug, target, message, __VA_ARGS__)
#define KLOG_TRACE(target, message, ...) KLOG(::kestrovan::log::Level::Trace, target, message, __VA_ARGS__)
