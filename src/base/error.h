// Error: the failure that ends a mode. It carries a chain of context texts, outermost first
// ("reading /x/streamer.json", then the cause "permission denied"). Code adds a context as the
// error passes up; the process entry prints the chain by the program's exit rule.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrovan {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Puts `context` in front of the chain; returns *this for `throw std::move(e).with(...)`.
  Error& with_context(std::string context) &;
  Error&& with_context(std::string context) &&;

  // Outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost text.
  const char* what() const noexcept override { return chain_.front().c_str(); }
  // The root cause (innermost text).
  const std::string& root_cause() const { return chain_.back(); }
  // All texts joined with ": ".
  std::string joined() const;

 private:
  std::vector<std::string> chain_;
};

// Runs `f`; an Error (or any std::exception, turned into an Error) leaving it gets `context`
// put in front of its chain.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    e.with_context(std::string(context));
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).with_context(std::string(context));
  }
}

}  // namespace kestrovan
