// A lock view over real data pipes, as the lock view client would set it: the test writes
// lock-screen pictures on the frame pipe as the helper does, and may read what the input sender
// queued. The simulated machine must be locked for the reads to give pictures (session 1).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "lock/lock_protocol.h"
#include "lock/secure_desktop.h"
#include "media/lock_view.h"
#include "media/pipeline.h"
#include "platform/pipes.h"
#include "platform/services.h"

namespace kestrovan::media::testing_support {

// A LockViewClient over fresh pipes for session 1; the frame pipe's write end and a second
// handle of its read end (to see what is still unread), and the input queue's receiving end.
struct PipedLockClient {
  lock::LockViewClient client;
  platform::OwnedHandle frame_writer;
  platform::OwnedHandle frame_reader_copy;
  std::optional<lock::LockInputQueueReceiver> input;
};

inline PipedLockClient piped_lock_client() {
  auto frames = platform::pipes().anonymous_pair();
  EXPECT_TRUE(frames);
  auto lease =
      std::make_shared<lock::LockLease>(lock::DisplayRequirementGuard(), nullptr, nullptr, 1);
  auto [sender, receiver] = lock::lock_input_queue(lock::kLockInputQueueEntries);
  PipedLockClient out{
      lock::LockViewClient{lock::LockFrameReader{{}, lease, std::move(frames->read)},
                           lock::LockInputSender{std::move(sender), lease}},
      std::move(frames->write), platform::OwnedHandle(), std::move(receiver)};
  out.frame_reader_copy = platform::OwnedHandle(::dup(out.client.reader.frame_pipe.get()));
  return out;
}

// The header and the pixels of one picture, as the helper writes them.
inline std::vector<uint8_t> lock_picture_bytes(const CapturedFrame& f) {
  auto header = lock::lock_frame_header(f.width, f.height, f.rotation);
  EXPECT_TRUE(header);
  std::vector<uint8_t> out(header->begin(), header->end());
  out.insert(out.end(), f.pixels.begin(), f.pixels.end());
  return out;
}

// Writes every byte; false when the reader's end has gone.
inline bool write_lock_bytes(int pipe, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = platform::pipes().write_handle(pipe, bytes);
    if (!n || *n == 0)
      return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

// A lock view showing a piped lock screen.
struct PipedLockView {
  LockView view = lock_view_new();
  platform::OwnedHandle writer;
  platform::OwnedHandle reader_copy;
  std::optional<lock::LockInputQueueReceiver> input;

  void write(const CapturedFrame& picture) {
    EXPECT_TRUE(write_lock_bytes(writer.get(), lock_picture_bytes(picture)));
  }
  // The bytes written and not yet read.
  size_t unread() {
    auto n = platform::pipes().handle_available(reader_copy.get());
    return n ? *n : 0;
  }
};

inline PipedLockView piped_lock_view() {
  PipedLockClient piped = piped_lock_client();
  PipedLockView out;
  lock_view_set(out.view, std::move(piped.client));
  out.writer = std::move(piped.frame_writer);
  out.reader_copy = std::move(piped.frame_reader_copy);
  out.input.emplace(std::move(*piped.input));
  return out;
}

// Writes pictures made by `make(n)` on the pipe until stopped or the reader goes.
class LockPictureFeeder {
 public:
  template <class Make>
  LockPictureFeeder(int pipe, Make make) {
    thread_ = std::jthread([pipe, make, stop = stop_] {
      for (uint32_t n = 0; !stop->load(); ++n)
        if (!write_lock_bytes(pipe, lock_picture_bytes(make(n))))
          return;
    });
  }
  ~LockPictureFeeder() { stop_->store(true); }
  // The writer may be blocked on a full pipe: the caller closes the reader's end to end it.
  void join() {
    stop_->store(true);
    thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

}  // namespace kestrovan::media::testing_support
