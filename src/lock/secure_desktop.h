// The agent's side of the lock-screen service: the lock view client. It checks its own standing,
// has Windows confirm the lock, keeps the display on and the cover out of the way, asks the lock
// service for a view and receives the frame pipe's read end and the input pipe's write end. The
// frame reader assembles lock-screen pictures across reads; the input sender queues encoded
// input for the "secure-input" thread, the only writer of the input pipe. Log target
// kestrovan_streamer::platform::windows::secure_desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lock/lock_error.h"
#include "lock/lock_frame.h"
#include "lock/lock_input_reader.h"
#include "lock/lock_pipes.h"
#include "lock/lock_prepare.h"
#include "lock/lock_protocol.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::lock {

inline constexpr std::string_view kSecureDesktopTarget =
    "kestrovan_streamer::platform::windows::secure_desktop";

inline constexpr std::string_view kAgentNotElevated = "Agent is not elevated";
inline constexpr std::string_view kLockNotConfirmed = "Windows lock state was not confirmed";
inline constexpr std::string_view kAgentSessionChanged = "Agent session changed";
inline constexpr std::string_view kActiveConsoleChanged = "active console session changed";
inline constexpr std::string_view kLockFramePipeClosed = "lock frame pipe closed";
inline constexpr std::string_view kSecureInputUnavailable = "secure input channel unavailable";

// How long Windows has to confirm the lock, and the input queue's room.
inline constexpr std::chrono::seconds kLockConfirmWait{1};
inline constexpr size_t kLockInputQueueEntries = 16;
// The longest wait of one frame read.
inline constexpr std::chrono::milliseconds kLockFrameReadCap{100};

// Keeps one lock view alive: the display requirement, the client pipe (the agent's half of the
// service's lease), the service's process handle and the session confirmed locked. The last
// reference closes the pipe, then the process handle, then releases the display requirement.
struct LockLease {
  LockLease(DisplayRequirementGuard display,
            LockPipe client_pipe,
            std::unique_ptr<platform::Child> service_process,
            uint32_t session);
  ~LockLease();
  LockLease(const LockLease&) = delete;
  LockLease& operator=(const LockLease&) = delete;

  DisplayRequirementGuard display;
  LockPipe client_pipe;
  std::unique_ptr<platform::Child> service_process;
  uint32_t session = 0;
};
using LockLeaseRef = std::shared_ptr<LockLease>;

// The bounded queue between the input senders and "secure-input": its shared state. A message
// that leaves it unsent is wiped.
struct LockInputQueueState {
  explicit LockInputQueueState(size_t capacity) : capacity(capacity) {}
  ~LockInputQueueState();
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> queue;  // guarded by mutex
  const size_t capacity;
  size_t senders = 1;    // guarded by mutex
  bool receiver = true;  // guarded by mutex
};

// The sending end; dropping the last one lets the writer stop once the queue is empty.
class LockInputQueueSender {
 public:
  explicit LockInputQueueSender(std::shared_ptr<LockInputQueueState> state)
      : state_(std::move(state)) {}
  LockInputQueueSender(LockInputQueueSender&&) noexcept = default;
  LockInputQueueSender& operator=(LockInputQueueSender&& other) noexcept;
  LockInputQueueSender(const LockInputQueueSender&) = delete;
  LockInputQueueSender& operator=(const LockInputQueueSender&) = delete;
  ~LockInputQueueSender() { drop(); }

  // Queues without waiting; the message back when the queue is full or its receiver gone.
  Result<void, std::vector<uint8_t>> try_send(std::vector<uint8_t> message);
  // Queues every message or none; the messages back when they do not all fit.
  Result<void, std::vector<std::vector<uint8_t>>> try_send_all(
      std::vector<std::vector<uint8_t>> messages);

 private:
  void drop();
  std::shared_ptr<LockInputQueueState> state_;
};

// The receiving end, the writer thread's.
class LockInputQueueReceiver {
 public:
  explicit LockInputQueueReceiver(std::shared_ptr<LockInputQueueState> state)
      : state_(std::move(state)) {}
  LockInputQueueReceiver(LockInputQueueReceiver&&) noexcept = default;
  LockInputQueueReceiver& operator=(LockInputQueueReceiver&&) = delete;
  LockInputQueueReceiver(const LockInputQueueReceiver&) = delete;
  LockInputQueueReceiver& operator=(const LockInputQueueReceiver&) = delete;
  ~LockInputQueueReceiver();

  // The next message; none once every sender is gone and the queue is empty.
  std::optional<std::vector<uint8_t>> receive();

 private:
  std::shared_ptr<LockInputQueueState> state_;
};

std::pair<LockInputQueueSender, LockInputQueueReceiver> lock_input_queue(size_t capacity);

// The frame half of a lock view. Used by one thread at a time.
struct LockFrameReader {
  std::vector<uint8_t> buffer;  // the part of the next picture received so far
  LockLeaseRef lease;
  platform::OwnedHandle frame_pipe;
};

// The input half of a lock view.
struct LockInputSender {
  LockInputQueueSender queue;
  LockLeaseRef lease;
};

struct LockViewClient {
  LockFrameReader reader;
  LockInputSender sender;
};

// What one read_lock_frames call found.
struct LockFrameRead {
  enum class Kind : uint8_t { Frame, NoNewFrame, LockEnded };
  Kind kind = Kind::NoNewFrame;
  LockFrame frame;  // with Frame
};

// Asks the lock service for a view of this session's lock screen. Blocking (about 1 s for the
// confirmation, up to 3 s for the display and the cover, 300 ms for the pipe).
Result<LockViewClient, LockServiceUnavailable> start_lock_view_client();
// The light check the session repeats: true when this session is locked and the cover (if it was
// up) has been pressed, false when it is not locked. Reports nothing itself. Blocking.
LockResult<bool> lock_view_precheck();
// The next whole picture within min(wait, 100 ms); a part of one is kept for the next call.
LockResult<LockFrameRead> read_lock_frames(LockFrameReader& reader, std::chrono::milliseconds wait);
// Whether session `session` (still this agent's and the console's) is unlocked now.
LockResult<bool> lock_view_session_check(uint32_t session);
// The frame reader's assembly, without the pipe: how many more bytes the buffer needs for its
// picture (the header checked once it is whole: "invalid lock protocol"), and the picture once
// the buffer holds all of it (the buffer then emptied, its capacity kept).
LockResult<size_t> lock_frame_bytes_needed(const std::vector<uint8_t>& buffer);
LockResult<std::optional<LockFrame>> take_whole_lock_frame(std::vector<uint8_t>& buffer);
// The payload after the header as a new vector; the buffer keeps its header and capacity.
std::vector<uint8_t> strip_lock_frame_header(std::vector<uint8_t>& buffer);
// Reports the failure with its stage; the refusal that follows it.
LockServiceUnavailable lock_startup_failure(std::string_view stage, const Error& error);
// The input desktop's name and the foreground window's program file name, for diagnostics.
std::pair<std::optional<std::string>, std::optional<std::string>>
foreground_and_input_desktop_names();
// The body of "secure-input": writes each queued message, length first, on the input pipe.
void secure_input_writer_thread(LockInputQueueReceiver receiver, platform::OwnedHandle input_pipe);
// Queues one viewer input for the lock screen without waiting: pointer, wheel, key and text
// inputs of a session that is still locked without a UAC prompt (the others are dropped without
// error). A pointer outside the picture gives "invalid input point"; a text too long for one
// message goes in parts cut between characters, all queued or none; a full queue or a stopped
// writer gives "secure input channel unavailable".
LockResult<void> send_lock_input(LockInputSender& sender, const protocol::ViewerInput& input);
// Discards a reader: its lease reference, its frame pipe and its buffer (a partial picture
// wiped). An empty slot does nothing.
void close_lock_view_handle(std::optional<LockFrameReader>& slot);

}  // namespace kestrovan::lock
