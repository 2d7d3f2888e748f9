// Tests of the PIN state: a fresh PIN folder under the system's temporary folder, the Linux files
// family behind a wrapper that can refuse writes of chosen files, and a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pin/pin_state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/services.h"

namespace kestrovan::pin::testing {

// The Linux files, except that creating a temporary file whose name begins with one of
// `refused_writes` fails with access denied (as on a folder the user may not write).
class RefusingFiles final : public platform::Files {
  template <class T = void>
  using Outcome = platform::Outcome<T>;

 public:
  std::vector<std::string> refused_writes;

  Outcome<std::unique_ptr<platform::File>> create_new(const std::filesystem::path& path,
                                                      platform::AccessKind access) override {
    for (const std::string& prefix : refused_writes) {
      if (path.filename().string().starts_with(prefix))
        return Err{platform::SysError{platform::win::kAccessDenied, "Access is denied."}};
    }
    return real_->create_new(path, access);
  }
  Outcome<> replace(const std::filesystem::path& t, const std::filesystem::path& target) override {
    return real_->replace(t, target);
  }
  Outcome<> create_dirs(const std::filesystem::path& p, platform::AccessKind a) override {
    return real_->create_dirs(p, a);
  }
  Outcome<> apply_access(const std::filesystem::path& p, platform::AccessKind a) override {
    return real_->apply_access(p, a);
  }
  Outcome<platform::AccessSummary> access_of(const std::filesystem::path& p) override {
    return real_->access_of(p);
  }
  Outcome<platform::FileFacts> facts(const std::filesystem::path& p) override {
    return real_->facts(p);
  }
  Outcome<std::vector<std::string>> list(const std::filesystem::path& f) override {
    return real_->list(f);
  }
  Outcome<std::unique_ptr<platform::FileLock>> lock(const std::filesystem::path& p,
                                                    bool exclusive,
                                                    platform::SteadyTime deadline) override {
    return real_->lock(p, exclusive, deadline);
  }
  Outcome<std::string> read(const std::filesystem::path& p) override { return real_->read(p); }
  Outcome<> write_plain(const std::filesystem::path& p, std::span<const std::byte> b) override {
    return real_->write_plain(p, b);
  }
  Outcome<> remove(const std::filesystem::path& p) override { return real_->remove(p); }

 private:
  std::unique_ptr<platform::Files> real_ = platform::make_linux_files({});
};

class PinFolderTest : public ::testing::Test {
 public:
  static constexpr int64_t kStart = 1'700'000'000;

 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("kestrovan-pin-{}-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto s = std::make_unique<platform::Services>();
    auto clock =
        std::make_unique<platform::ManualClock>(platform::SystemTime(std::chrono::seconds(kStart)));
    clock_ = clock.get();
    s->clock = std::move(clock);
    auto files = std::make_unique<RefusingFiles>();
    files_ = files.get();
    s->files = std::move(files);
    scope_.emplace(std::move(s));
    state_ = pin_state_new(direct());
  }
  void TearDown() override {
    state_.reset();
    scope_.reset();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path direct() const { return root_ / "direct"; }
  void put(const std::string& name, std::string_view text) {
    std::filesystem::create_directories(direct());
    std::ofstream(direct() / name, std::ios::binary) << text;
  }
  std::string slurp(const std::string& name) const {
    std::ifstream in(direct() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(direct() / name); }
  // The audit lines' "event" and "detail", as "kind detail".
  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    std::istringstream in(slurp("audit.log"));
    for (std::string line; std::getline(in, line);) {
      auto member = [&](std::string_view key) {
        const std::string tag = fmt::format("\"{}\":\"", key);
        const size_t at = line.find(tag);
        if (at == std::string::npos)
          return std::string("-");
        const size_t from = at + tag.size();
        return line.substr(from, line.find('"', from) - from);
      };
      out.push_back(member("event") + " " + member("detail"));
      if (line.find("\"user\"") != std::string::npos)
        out.back() += " (with a user)";
    }
    return out;
  }

  std::filesystem::path root_;
  platform::ManualClock* clock_ = nullptr;
  RefusingFiles* files_ = nullptr;
  std::optional<platform::ScopedServices> scope_;
  std::shared_ptr<PinState> state_;
};

}  // namespace kestrovan::pin::testing
