// Shared by the audio tests: a log sink that keeps record lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestrovan::media {

class RecordedLog final : public log::Sink {
 public:
  RecordedLog() : previous_(log::replace_sink_for_testing(this)) {}
  ~RecordedLog() override { log::replace_sink_for_testing(previous_); }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(log::format_body(r));
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_)
      out += l + "\n";
    return out;
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrovan::media
