#include "platform/sim/sim_exit_codes.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/services.h"

namespace kestrovan::platform::sim {
namespace {

std::filesystem::path note_path(const std::filesystem::path& root, uint32_t pid, uint64_t start) {
  return root / "run" / "exit" / fmt::format("{}-{}.txt", pid, start);
}

class NotedExitChild final : public Child {
 public:
  NotedExitChild(std::filesystem::path root, std::unique_ptr<Child> inner, uint64_t start)
      : root_(std::move(root)), inner_(std::move(inner)), start_(start) {}

  uint32_t pid() const override { return inner_->pid(); }
  Outcome<std::optional<int32_t>> wait(std::chrono::milliseconds timeout) override {
    auto ended = inner_->wait(timeout);
    if (!ended || !ended->has_value())
      return ended;
    if (!noted_) {
      if (auto code = take_noted_exit_code(root_, inner_->pid(), start_);
          code && (static_cast<uint32_t>(*code) & 0xff) == static_cast<uint32_t>(**ended & 0xff))
        noted_ = code;
      else
        noted_ = **ended;
    }
    return std::optional<int32_t>(*noted_);
  }
  Outcome<> terminate(int32_t code) override { return inner_->terminate(code); }
  void close_input() override { inner_->close_input(); }
  Outcome<> resume() override { return inner_->resume(); }

 private:
  std::filesystem::path root_;
  std::unique_ptr<Child> inner_;
  uint64_t start_ = 0;
  std::optional<int32_t> noted_;
};

}  // namespace

void note_exit_code(int64_t code) {
  if (code >= 0 && code <= 255)
    return;
  const char* root = std::getenv("KESTROVAN_SIM_ROOT");
  if (!root || !*root)
    return;
  const auto pid = static_cast<uint32_t>(::getpid());
  const uint64_t start = processes().process_start_time(pid);
  const auto path = note_path(root, pid, start);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << static_cast<int32_t>(static_cast<uint32_t>(code));
  }
  std::filesystem::rename(temp, path, ec);
}

std::optional<int32_t> take_noted_exit_code(const std::filesystem::path& root,
                                            uint32_t pid,
                                            uint64_t start) {
  const auto path = note_path(root, pid, start);
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::string text;
  std::getline(in, text);
  in.close();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  try {
    return static_cast<int32_t>(std::stoll(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::unique_ptr<Child> with_noted_exit_code(const std::filesystem::path& root,
                                            std::unique_ptr<Child> child,
                                            uint64_t start) {
  return std::make_unique<NotedExitChild>(root, std::move(child), start);
}

}  // namespace kestrovan::platform::sim
