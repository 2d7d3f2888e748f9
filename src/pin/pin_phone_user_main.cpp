// A test program (not installed): the streamer's side of remembered phones in a process of its own,
// for tests that run the `pin` subcommand beside it (tests/peers/pin_command_peer.py).
//
//   kestrovan-pin-phone-user FOLDER COUNT
//
// Remembers COUNT phones in the PIN folder FOLDER, prints "ready" and a line end, then notes a use
// of every phone, round after round, until standard input closes; prints "noted N missed M" (uses
// of a phone still there, and of one gone) and exits 0.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "pin/pin_state.h"
#include "pin/remembered_phones.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/services.h"

namespace {

bool input_closed() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0)
    return false;
  char c = 0;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrovan;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrovan-pin-phone-user FOLDER COUNT\n");
    return 2;
  }
  auto services = std::make_unique<platform::Services>();
  services->clock = std::make_unique<platform::RealClock>();
  services->files = platform::make_linux_files({});
  platform::install(std::move(services));

  try {
    auto state = pin::pin_state_new(argv[1]);
    const int count = std::atoi(argv[2]);
    std::vector<pin::Credential> phones;
    for (int i = 0; i < count; ++i) {
      phones.push_back(pin::remember_phone(state->phones, "viewer-1", "phone " + std::to_string(i),
                                           "c2FsdHNhbHRzYWx0c2FsdA==", pin::pin_now()));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint64_t noted = 0, missed = 0;
    while (!input_closed()) {
      for (const pin::Credential& phone : phones)
        (pin::note_phone_use(state->phones, phone.id, pin::pin_now()) ? noted : missed)++;
    }
    std::printf("noted %llu missed %llu\n", static_cast<unsigned long long>(noted),
                static_cast<unsigned long long>(missed));
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.joined().c_str());
    return 1;
  }
}
