// The process-wide usrsctp instance. usrsctp keeps global state (its timer wheel, its socket and
// address tables), so it is started once, without its own threads, and every call into it is
// made while holding the one lock this class hands out. Its timers run only when some
// association passes time in through advance_timers.
//
// usrsctp still reads the system clock for its RTT samples and for which chunks a retransmission
// timeout may resend, so its timers follow our time but those decisions follow real time. With
// the real clock the two agree; a test on a manual clock should not count on T3 retransmission.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/bytes.h"
#include "platform/clock.h"

namespace kestrovan::rtc {

class SctpStack {
 public:
  // Gets the SCTP packets usrsctp writes for one association. Called with the stack lock held,
  // possibly while another association's owner is the one calling into usrsctp.
  class PacketSink {
   public:
    virtual void on_sctp_packet(ByteSpan packet) noexcept = 0;

   protected:
    ~PacketSink() = default;
  };

  // The instance, started on first use.
  static SctpStack& get();

  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  // With the lock held: registers a sink and returns its address token, the value usrsctp sees
  // as the AF_CONN address of the association.
  void* add_sink(PacketSink* sink);
  void remove_sink(void* token);

  // With the lock held: runs usrsctp's timers up to `now`, in whole milliseconds. Time that goes
  // backwards (another clock) restarts the count without running anything.
  void advance_timers(platform::SteadyTime now);

 private:
  SctpStack();
  static int output_trampoline(void* addr,
                               void* buffer,
                               size_t length,
                               uint8_t tos,
                               uint8_t set_df) noexcept;

  std::mutex mutex_;
  // All guarded by mutex_.
  std::unordered_map<uintptr_t, PacketSink*> sinks_;
  uintptr_t next_token_ = 1;
  std::optional<platform::SteadyTime> last_tick_;
};

}  // namespace kestrovan::rtc
