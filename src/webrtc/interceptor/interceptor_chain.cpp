#include "webrtc/interceptor/interceptor_chain.h"

#include <algorithm>

#include "base/check.h"

namespace kestrovan::webrtc {

std::optional<uint8_t> StreamInfo::extension_id(std::string_view uri) const {
  for (const auto& ext : header_extensions) {
    if (ext.uri == uri && ext.id >= 1 && ext.id <= 255)
      return static_cast<uint8_t>(ext.id);
  }
  return std::nullopt;
}

bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
  for (const auto& codec : codecs) {
    for (const auto& fb : codec.rtcp_feedback) {
      if (fb.type == type && fb.parameter == parameter)
        return true;
    }
  }
  return false;
}

uint32_t StreamInfo::clock_rate(std::optional<uint8_t> payload_type) const {
  if (payload_type) {
    for (const auto& codec : codecs) {
      if (codec.payload_type == *payload_type)
        return codec.clock_rate;
    }
  }
  return codecs.empty() ? 0 : codecs.front().clock_rate;
}

InterceptorChain::InterceptorChain(std::vector<std::unique_ptr<Interceptor>> interceptors)
    : interceptors_(std::move(interceptors)) {
  for (const auto& i : interceptors_)
    CHECK(i != nullptr);
}

std::vector<std::string> InterceptorChain::names() const {
  std::vector<std::string> out;
  out.reserve(interceptors_.size());
  for (const auto& i : interceptors_)
    out.emplace_back(i->name());
  return out;
}

void InterceptorChain::handle_read(ChainMessage message) {
  if (interceptors_.empty()) {
    read_out_.push_back(std::move(message));
    return;
  }
  interceptors_.front()->handle_read(std::move(message));
  pump();
}

void InterceptorChain::handle_write(ChainMessage message) {
  if (interceptors_.empty()) {
    write_out_.push_back(std::move(message));
    return;
  }
  interceptors_.back()->handle_write(std::move(message));
  pump();
}

std::optional<ChainMessage> InterceptorChain::poll_read() {
  return pop_message(read_out_);
}

std::optional<ChainMessage> InterceptorChain::poll_write() {
  return pop_message(write_out_);
}

std::optional<SteadyTime> InterceptorChain::poll_timeout() const {
  std::optional<SteadyTime> earliest;
  for (const auto& i : interceptors_) {
    if (auto t = i->poll_timeout(); t && (!earliest || *t < *earliest))
      earliest = t;
  }
  return earliest;
}

void InterceptorChain::handle_timeout(SteadyTime now) {
  for (const auto& i : interceptors_) {
    if (auto t = i->poll_timeout(); t && *t <= now)
      i->handle_timeout(now);
  }
  pump();
}

void InterceptorChain::pump() {
  const size_t n = interceptors_.size();
  bool moved = true;
  while (moved) {
    moved = false;
    // Read side climbs: what position i gives out goes to i + 1, the last one's to the tracks.
    for (size_t i = 0; i < n; ++i) {
      while (auto m = interceptors_[i]->poll_read()) {
        moved = true;
        if (i + 1 < n)
          interceptors_[i + 1]->handle_read(std::move(*m));
        else
          read_out_.push_back(std::move(*m));
      }
    }
    // Write side descends: what position i gives out goes to i - 1, the first one's to the
    // network.
    for (size_t i = n; i-- > 0;) {
      while (auto m = interceptors_[i]->poll_write()) {
        moved = true;
        if (i > 0)
          interceptors_[i - 1]->handle_write(std::move(*m));
        else
          write_out_.push_back(std::move(*m));
      }
    }
  }
}

void InterceptorChain::bind_local_stream(const StreamInfo& info) {
  for (const auto& i : interceptors_)
    i->bind_local_stream(info);
}

void InterceptorChain::unbind_local_stream(uint32_t ssrc) {
  for (const auto& i : interceptors_)
    i->unbind_local_stream(ssrc);
}

void InterceptorChain::bind_remote_stream(const StreamInfo& info) {
  for (const auto& i : interceptors_)
    i->bind_remote_stream(info);
}

void InterceptorChain::unbind_remote_stream(uint32_t ssrc) {
  for (const auto& i : interceptors_)
    i->unbind_remote_stream(ssrc);
}

void InterceptorChain::close() {
  for (const auto& i : interceptors_)
    i->close();
  read_out_.clear();
  write_out_.clear();
}

void InterceptorRegistry::add(int32_t position, InterceptorFactory factory) {
  CHECK(factory != nullptr);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), position,
                             [](const Entry& e, int32_t p) { return e.position < p; });
  if (it != entries_.end() && it->position == position)
    it->factory = std::move(factory);
  else
    entries_.insert(it, Entry{position, std::move(factory)});
}

bool InterceptorRegistry::contains(int32_t position) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [position](const Entry& e) { return e.position == position; });
}

std::vector<int32_t> InterceptorRegistry::positions() const {
  std::vector<int32_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_)
    out.push_back(e.position);
  return out;
}

InterceptorChain InterceptorRegistry::build() const {
  std::vector<std::unique_ptr<Interceptor>> made;
  made.reserve(entries_.size());
  for (const auto& e : entries_) {
    auto interceptor = e.factory();
    CHECK(interceptor != nullptr);
    made.push_back(std::move(interceptor));
  }
  return InterceptorChain(std::move(made));
}

}  // namespace kestrovan::webrtc
