// A log sink for tests: keeps every record (level, target,
// message and fields in order) while it lives, then puts the previous sink back.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kestrovan {

struct RecordedLine {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  // When the line was written (the real clock: lets a test order a line against its own steps).
  std::chrono::steady_clock::time_point at{};
  // The line as the log's formatter writes its body (message and fields).
  std::string body;

  // The message followed by " name=value" for each field.
  std::string text() const {
    std::string out = message;
    for (const auto& [n, v] : fields)
      out += " " + n + "=" + v;
    return out;
  }
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name)
        return v;
    }
    return "<absent>";
  }
};

class RecordedLog final : public log::Sink {
 public:
  RecordedLog() : previous_(log::replace_sink_for_testing(this)) {}
  ~RecordedLog() override { log::replace_sink_for_testing(previous_); }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    RecordedLine line{r.level, std::string(r.target), std::string(r.message), {},
                      std::chrono::steady_clock::now(), log::format_body(r)};
    for (const auto& f : r.fields)
      line.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::vector<RecordedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The records whose message is `message` (exactly).
  std::vector<RecordedLine> with_message(std::string_view message) const {
    std::vector<RecordedLine> out;
    for (auto& l : lines()) {
      if (l.message == message)
        out.push_back(l);
    }
    return out;
  }
  size_t count(std::string_view message, log::Level level) const {
    const auto found = with_message(message);
    return std::count_if(found.begin(), found.end(),
                         [&](const RecordedLine& l) { return l.level == level; });
  }
  // The records whose message is `message`, at any level.
  size_t count(std::string_view message) const { return with_message(message).size(); }
  // The records at `level` whose message holds `text`.
  size_t count_containing(log::Level level, std::string_view text) const {
    const auto all_lines = lines();
    return std::count_if(all_lines.begin(), all_lines.end(), [&](const RecordedLine& l) {
      return l.level == level && l.message.find(text) != std::string::npos;
    });
  }
  // The fields of the first record whose message is `message`, "name=value" joined by spaces.
  std::string fields_of(std::string_view message) const {
    const auto found = with_message(message);
    if (found.empty())
      return "<no line>";
    std::string out;
    for (const auto& [n, v] : found.front().fields)
      out += (out.empty() ? "" : " ") + n + "=" + v;
    return out;
  }
  // Whether any line's body holds `text`.
  bool contains(std::string_view text) const {
    const auto all_lines = lines();
    return std::any_of(all_lines.begin(), all_lines.end(), [&](const RecordedLine& l) {
      return l.body.find(text) != std::string::npos;
    });
  }
  // Whether a line's body holds `text`, waiting up to `wait` for one (another thread's line).
  bool contains(std::string_view text, std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (contains(text))
        return true;
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Every line's text (message and fields), in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      out.push_back(l.text());
    return out;
  }
  // Every line's body, each ended by a line feed.
  std::string all() const {
    std::string out;
    for (const auto& l : lines())
      out += l.body + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<RecordedLine> lines_;
};

}  // namespace kestrovan
