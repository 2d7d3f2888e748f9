#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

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

// A test's sink is reached through a gate of its own. Replacing the sink closes the gate: that
// waits for the writes under way and turns later ones away, so a test's sink can go as soon as
// the replacement returns, even while a task on another thread is still logging. Gates live to
// the end of the process, since a late writer may still hold one.
class Gate final : public Sink {
 public:
  explicit Gate(Sink* target) : target_(target) {}
  bool enabled(Level level, std::string_view target) const override {
    std::lock_guard lock(mutex_);
    return target_ && target_->enabled(level, target);
  }
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    if (target_)
      target_->write(record);
  }
  // Returns the sink it led to.
  Sink* close() {
    std::lock_guard lock(mutex_);
    return std::exchange(target_, nullptr);
  }

 private:
  mutable std::recursive_mutex mutex_;  // recursive: a sink may log while it writes
  Sink* target_;                        // guarded by mutex_
};

FallbackSink g_fallback;
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_gates_mutex;
Gate* g_open_gate = nullptr;  // the installed one, if a test's; guarded by g_gates_mutex

// Guarded by g_gates_mutex. Never destroyed: a thread may still log while the process exits.
std::deque<Gate>& gates() {
  static auto* all = new std::deque<Gate>;
  return *all;
}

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
  std::lock_guard lock(g_gates_mutex);
  Gate* gate = s ? &gates().emplace_back(s) : nullptr;
  Sink* previous = g_sink.exchange(gate, std::memory_order_acq_rel);
  if (previous && previous == g_open_gate)
    previous = g_open_gate->close();
  g_open_gate = gate;
  return previous;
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
