// The phone's side of the PIN signalling in a process of its own (tests/peers/pin_hub_phone.py,
// an independent implementation in python), for a test that plays the hub and relays the
// streamer's PIN signals to it: one JSON request per line in, one answer per line out. Header
// only; the including target defines KESTROVAN_SOURCE_DIR and links nlohmann_json.
//
//   pin::testing::PinHubPhone phone;
//   if (!phone.runs()) GTEST_SKIP();
//   phone.ask({{"op", "start"}, {"pin", "582093"}, {"salt", salt}, ...});
//   link.send(phone.ask({{"op", "pin_a"}})["payload"]);
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kestrovan::pin::testing {

class PinHubPhone {
 public:
  PinHubPhone() {
    int in[2], out[2];
    if (::pipe(in) != 0)
      return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string python = "/usr/bin/python3";
    std::string script = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/pin_hub_phone.py";
    char* argv[] = {python.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~PinHubPhone() {
    if (to_)
      std::fclose(to_);
    if (from_)
      std::fclose(from_);
    if (pid_ > 0)
      reap();
  }
  PinHubPhone(const PinHubPhone&) = delete;
  PinHubPhone& operator=(const PinHubPhone&) = delete;

  // Whether the phone runs with its libraries: it answers an unknown request with its error.
  bool runs() {
    return ask({{"op", "noop"}}).value("error", "").find("AttributeError") != std::string::npos;
  }

  // The answer, or {"error": ...} when the phone is gone (a missing peer library included).
  nlohmann::json ask(const nlohmann::json& request) {
    if (!to_ || !from_)
      return {{"error", "no phone"}};
    const std::string line = request.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    std::string answer;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_))
      answer.push_back(static_cast<char>(c));
    if (answer.empty())
      return {{"error", "the phone ended"}};
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object())
      return {{"error", "the phone said: " + answer}};
    return parsed;
  }

 private:
  // The phone ends when its input closes; killed after 10 s.
  void reap() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace kestrovan::pin::testing
