#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kestrovan::log {
namespace {

// Before a sink is installed: info and above to standard error, one write per record.
class FallbackSink final : public Sink {
 public:
  bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
  void write(const Record& record) override {
    std::string line = format_body(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mutex_;
};

FallbackSink g_fallback;
std::atomic<Sink*> g_sink{nullptr};

thread_local std::vector<SpanView> t_spans;

Sink& sink() {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s ? *s : g_fallback;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool install_sink(Sink* s) {
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, s, std::memory_order_acq_rel);
}

Sink* replace_sink_for_testing(Sink* s) {
  return g_sink.exchange(s, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  return sink().enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Record record{level, target, message, fields, t_spans};
  sink().write(record);
}

Span::Span(std::string name, std::initializer_list<Field> fields)
    : name_(std::move(name)), fields_(fields) {
  t_spans.push_back(SpanView{name_, &fields_});
}

Span::~Span() {
  // Spans are scoped objects, so the innermost is the last one.
  if (!t_spans.empty()) t_spans.pop_back();
}

std::vector<SpanView> current_spans() {
  return t_spans;
}

std::string format_body(const Record& record) {
  std::string out = fmt::format("{:>5} ", level_name(record.level));
  for (const auto& span : record.spans) {
    out += span.name;
    if (span.fields && !span.fields->empty()) {
      out += '{';
      bool first = true;
      for (const auto& f : *span.fields) {
        if (!first) out += ' ';
        first = false;
        fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
      }
      out += '}';
    }
    out += ':';
  }
  if (!record.spans.empty()) out += ' ';
  fmt::format_to(std::back_inserter(out), "{}: {}", record.target, record.message);
  for (const auto& f : record.fields) fmt::format_to(std::back_inserter(out), " {}={}", f.name, f.value);
  return out;
}

}  // namespace kestrovan::log
