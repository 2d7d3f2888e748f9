#include "rtc/sctp_stack.h"

#include <usrsctp.h>

#include <cstdarg>

namespace kestrovan::rtc {
namespace {

void no_debug_output(const char*, ...) noexcept {}

}  // namespace

SctpStack& SctpStack::get() {
  // Never destroyed: usrsctp cannot be finished while sockets may still exist at exit.
  static SctpStack* stack = new SctpStack();
  return *stack;
}

SctpStack::SctpStack() {
  // Port 0: no UDP encapsulation; every packet leaves through the AF_CONN output callback.
  usrsctp_init_nothreads(0, &SctpStack::output_trampoline, &no_debug_output);
  // WebRTC data channels need partial reliability (RFC 3758) and stream reconfiguration
  // (RFC 6525); both are on by default, set here so that nothing depends on that.
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // No ECN: DTLS hides the IP header, so congestion marks could never be read.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // No ASCONF: AF_CONN associations have exactly one address.
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  // An initial RTO of 1 s instead of 3 s, as WebRTC stacks use: ICE has already measured the
  // path, and a lost INIT should not cost three seconds.
  usrsctp_sysctl_set_sctp_rto_initial_default(1000);
}

int SctpStack::output_trampoline(void* addr,
                                 void* buffer,
                                 size_t length,
                                 uint8_t,
                                 uint8_t) noexcept {
  // usrsctp calls this only from inside a call made under the stack lock.
  SctpStack& self = get();
  auto it = self.sinks_.find(reinterpret_cast<uintptr_t>(addr));
  if (it == self.sinks_.end())
    return 0;  // an association already gone; drop its packet
  it->second->on_sctp_packet(ByteSpan(static_cast<const std::byte*>(buffer), length));
  return 0;
}

void* SctpStack::add_sink(PacketSink* sink) {
  uintptr_t token = next_token_++;
  sinks_.emplace(token, sink);
  usrsctp_register_address(reinterpret_cast<void*>(token));
  return reinterpret_cast<void*>(token);
}

void SctpStack::remove_sink(void* token) {
  usrsctp_deregister_address(token);
  sinks_.erase(reinterpret_cast<uintptr_t>(token));
}

void SctpStack::advance_timers(platform::SteadyTime now) {
  if (!last_tick_ || now < *last_tick_) {
    last_tick_ = now;
    return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_tick_);
  if (elapsed.count() <= 0)
    return;
  *last_tick_ += elapsed;
  uint32_t ms = elapsed.count() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed.count());
  usrsctp_handle_timers(ms);
}

}  // namespace kestrovan::rtc
