// Waiting in tests for what another thread or process brings about: polls a condition on the
// real clock until it holds, or gives up after a generous limit (a hung test fails, it does not
// hang CI). The limit only bounds a failing run; a passing run ends as soon as the condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace kestrovan {

template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::microseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace kestrovan
