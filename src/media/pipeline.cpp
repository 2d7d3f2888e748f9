#include "media/pipeline.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "base/check.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/services.h"
#include "runtime/blocking.h"

namespace kestrovan::media {

namespace {

constexpr std::string_view kTarget = "kestrovan_streamer::pipeline";
constexpr std::chrono::milliseconds kJoinPoll{20};

// A duration as people read it: "3s", "250ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

void PipelineControl::set_scale_pct(unsigned pct) {
  if (pct < 1)
    pct = 1;
  if (pct > 100)
    pct = 100;
  scale_pct.store(static_cast<uint8_t>(pct), std::memory_order_relaxed);
}

// --- event channel -------------------------------------------------------------------------

EventSender::EventSender(std::shared_ptr<detail::EventChannelState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

EventSender::~EventSender() {
  if (!state_)
    return;
  std::lock_guard lock(state_->mutex);
  --state_->senders;
  state_->changed.notify_all();
}

bool EventSender::send(PipelineEvent event, std::stop_token stop) {
  if (!state_)
    return false;
  {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->changed.wait(
        lock, stop, [&] { return !state_->receiver_alive || state_->queue.size() < state_->room; });
    if (!ready || !state_->receiver_alive)
      return false;
    state_->queue.push_back(std::move(event));
    state_->changed.notify_all();
  }
  if (state_->on_arrival)
    state_->on_arrival();
  return true;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  close();
}

void EventReceiver::close() {
  if (!state_)
    return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
  state_->changed.notify_all();
}

std::optional<PipelineEvent> EventReceiver::try_recv() {
  return recv_for(std::chrono::milliseconds(0));
}

std::optional<PipelineEvent> EventReceiver::recv_for(std::chrono::milliseconds wait) {
  if (!state_)
    return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, wait,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty())
    return std::nullopt;
  PipelineEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->changed.notify_all();
  return event;
}

bool EventReceiver::closed() {
  if (!state_)
    return true;
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0 && state_->queue.empty();
}

EventChannel EventChannel::make(size_t room, std::function<void()> on_arrival) {
  CHECK(room > 0);
  auto state = std::make_shared<detail::EventChannelState>();
  state->room = room;
  state->on_arrival = std::move(on_arrival);
  return EventChannel{EventSender(state), EventReceiver(state)};
}

// --- worker threads ------------------------------------------------------------------------

WorkerThread::WorkerThread(std::string_view name, std::function<void()> body)
    : finished_(std::make_shared<std::atomic<bool>>(false)) {
  std::string thread_name(name.substr(0, 15));  // the kernel keeps 15 characters
  thread_ = std::thread([finished = finished_, thread_name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    try {
      body();
    } catch (...) {
      // A failure the body did not report itself is discarded, as a thread's panic would be.
    }
    finished->store(true, std::memory_order_release);
  });
}

WorkerThread::~WorkerThread() {
  CHECK(!thread_.joinable());
}

void WorkerThread::leave_to_process_end() {
  runtime::join_at_process_end(std::move(thread_));
}

bool join_worker_with_timeout(WorkerThread worker,
                              std::chrono::milliseconds limit,
                              std::string_view name) {
  if (!worker.joinable())
    return true;
  platform::Clock& clock = platform::clock();
  const platform::SteadyTime deadline = clock.steady_now() + limit;
  while (!worker.finished()) {
    if (clock.steady_now() >= deadline) {
      KLOG_WARN(kTarget, fmt::format("the {} thread did not stop within {}: leaving it behind",
                                     name, duration_text(limit)));
      worker.leave_to_process_end();
      return false;
    }
    clock.sleep_for(kJoinPoll);
  }
  worker.join();
  return true;
}

// --- the capture-encode thread -------------------------------------------------------------

CaptureEncodeHandle::CaptureEncodeHandle(std::shared_ptr<PipelineControl> control,
                                         WorkerThread thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

CaptureEncodeHandle& CaptureEncodeHandle::operator=(CaptureEncodeHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureEncodeHandle::~CaptureEncodeHandle() {
  stop_and_join();
}

void CaptureEncodeHandle::stop_and_join() {
  if (control_)
    control_->request_stop();
  if (thread_) {
    WorkerThread worker = std::move(*thread_);
    thread_.reset();
    join_worker_with_timeout(std::move(worker), kCaptureJoinLimit, "capture");
  }
  control_.reset();
}

CaptureEncodeHandle spawn_capture_encode_thread(VideoCodec codec,
                                                float fps,
                                                uint32_t bitrate,
                                                EventSender events,
                                                CaptureEncodeBody body,
                                                bool held) {
  auto control = std::make_shared<PipelineControl>();
  control->held.store(held, std::memory_order_relaxed);
  CaptureEncodeStart start{codec, fps, bitrate, std::move(events), control};
  try {
    WorkerThread thread(
        "capture-encode",
        [start = std::move(start), body = std::move(body)]() mutable { body(std::move(start)); });
    return CaptureEncodeHandle(std::move(control), std::move(thread));
  } catch (const std::system_error& e) {
    throw Error(e.what()).with_context("spawning capture thread");
  }
}

}  // namespace kestrovan::media
