#include "state/private_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "platform/services.h"
#include "state/config_paths.h"

namespace kestrovan::state {
namespace {

namespace fs = std::filesystem;

class FixedPathFacts final : public PathFacts {
 public:
  explicit FixedPathFacts(fs::path program_data) : program_data_(std::move(program_data)) {}
  std::optional<fs::path> roaming_app_data() const override { return std::nullopt; }
  std::optional<fs::path> local_app_data() const override { return std::nullopt; }
  std::optional<fs::path> program_data() const override { return program_data_; }
  std::optional<std::string> user_sid() const override { return "S-1-5-21-1-2-3-1001"; }

 private:
  fs::path program_data_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The content writer `w` writes as its `n`-th value: recognisable as a whole, large enough that a
// write takes several system calls.
std::string content_of(int w, int n, size_t size = 48 * 1024) {
  std::string head =
      "{\"writer\":" + std::to_string(w) + ",\"seq\":" + std::to_string(n) + ",\"pad\":\"";
  std::string out = head;
  out.resize(size - 2, static_cast<char>('a' + (w * 7 + n) % 26));
  return out + "\"}";
}

// Whether `text` is one whole value of content_of.
bool is_whole_value(const std::string& text, size_t size = 48 * 1024) {
  int w, n;
  if (std::sscanf(text.c_str(), "{\"writer\":%d,\"seq\":%d,", &w, &n) != 2)
    return false;
  return text == content_of(w, n, size);
}

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("kestrovan-private-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto s = std::make_unique<platform::Services>();
    s->clock = std::make_unique<platform::RealClock>();
    s->files = platform::make_linux_files({});
    scope_.emplace(std::move(s));
    previous_ = install_path_facts(std::make_unique<FixedPathFacts>(root_ / "ProgramData"));
  }
  void TearDown() override {
    install_path_facts(std::move(previous_));
    scope_.reset();
    fs::remove_all(root_);
  }

  std::string failure_of(const fs::path& target, std::string_view content) {
    try {
      write_private_file_atomically(target, content);
    } catch (const Error& e) {
      return e.joined();
    }
    return "(written)";
  }

  fs::path root_;
  std::optional<platform::ScopedServices> scope_;
  std::unique_ptr<PathFacts> previous_;
};

TEST_F(PrivateFile, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  fs::path target = root_ / "user" / "direct" / "pin.json";
  write_private_file_atomically(target, std::string_view("{\n  \"v\": 1\n}"));
  EXPECT_EQ(read_all(target), "{\n  \"v\": 1\n}");
  EXPECT_EQ(names_in(target.parent_path()),
            (std::vector<std::string>{"pin.json", "pin.json.lock"}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto summary = platform::files().access_of(target);
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary.value().entries.size(), 1u);
  EXPECT_EQ(summary.value().entries[0].mask, 0x1301bfu);
}

TEST_F(PrivateFile, RemovesLeftoverTemporaryFiles) {
  fs::path target = root_ / "pin.json";
  std::ofstream(root_ / "pin.json.tmp") << "half";
  std::ofstream(root_ / "pin.json.tmp.999.0") << "half";
  std::ofstream(root_ / "pin.json.tmpfile") << "not ours";
  write_private_file_atomically(target, std::string_view("new"));
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(names_in(root_),
            (std::vector<std::string>{"pin.json", "pin.json.lock", "pin.json.tmpfile"}));
}

TEST_F(PrivateFile, AccessListFollowsWhereTheTargetLies) {
  fs::path kestrovan = root_ / "ProgramData" / "Kestrovan";
  struct Case {
    fs::path target;
    platform::AccessKind access;
  };
  const Case cases[] = {
      {kestrovan / "S-1-5-21-1-2-3-1001" / "pin.json", platform::AccessKind::AdminsUserReads},
      {fs::path(to_windows_path(kestrovan)) / "x.json", platform::AccessKind::AdminsUserReads},
      {fs::path(kestrovan.string() + "//") / "x.json", platform::AccessKind::AdminsUserReads},
      {root_ / "PROGRAMDATA" / "kestrovan" / "x.json", platform::AccessKind::AdminsUserReads},
      {kestrovan, platform::AccessKind::UserOnly},
      {root_ / "ProgramData" / "KestrovanOther" / "x.json", platform::AccessKind::UserOnly},
      {root_ / "user" / "streamer.json", platform::AccessKind::UserOnly},
  };
  for (const Case& c : cases)
    EXPECT_EQ(private_access_for(c.target), c.access) << c.target;
  EXPECT_EQ(access_label(platform::AccessKind::AdminsUserReads), "administrators");
  EXPECT_EQ(access_label(platform::AccessKind::UserOnly), "this user");

  if (::geteuid() != 0)
    GTEST_SKIP() << "giving files to root takes root";
  fs::path target = kestrovan / "S-1-5-21-1-2-3-1001" / "managed.json";
  write_private_file_atomically(target, std::string_view("{}"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  auto summary = platform::files().access_of(target);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary.value().owner_sid, "S-1-5-18");
}

TEST_F(PrivateFile, FailuresNameTheStepAndKeepTheOldFile) {
  std::ofstream(root_ / "a-file") << "x";
  EXPECT_EQ(failure_of(root_ / "a-file" / "direct" / "pin.json", "v"),
            "creating " + (root_ / "a-file" / "direct").string() + ": Not a directory");

  // A target that cannot be replaced (here a folder that is not empty) keeps its content and
  // leaves no temporary file behind.
  fs::path target = root_ / "managed.json";
  fs::create_directories(target / "inside");
  std::string failure = failure_of(target, "new");
  std::string prefix = "writing " + target.string() + ": replacing " + target.string() + " with " +
                       (root_ / "managed.json.tmp.").string();
  EXPECT_TRUE(failure.starts_with(prefix)) << failure;
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(root_),
            (std::vector<std::string>{"a-file", "managed.json", "managed.json.lock"}));
}

TEST_F(PrivateFile, TemporaryNamesFollowTheRule) {
  EXPECT_EQ(temporary_path("/s/pin.json", TempName::AppendTmp), fs::path("/s/pin.json.tmp"));
  EXPECT_EQ(temporary_path("/s/streamer.json", TempName::ReplaceExtension),
            fs::path("/s/streamer.json.tmp"));
  EXPECT_EQ(temporary_path("/s/pairing.cfg", TempName::ReplaceExtension),
            fs::path("/s/pairing.json.tmp"));
  EXPECT_EQ(temporary_path("/s/pairing", TempName::ReplaceExtension),
            fs::path("/s/pairing.json.tmp"));
}

TEST_F(PrivateFile, RacingThreadsNeverTearTheTarget) {
  fs::path target = root_ / "pin_phones.json";
  write_private_file_atomically(target, content_of(99, 0));
  constexpr int kWriters = 8, kWrites = 20;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failures{0};
  std::atomic<int> open_temporaries{0};
  std::thread reader([&] {
    while (!done) {
      if (!is_whole_value(read_all(target)))
        ++torn;
      // A temporary file an observer finds already has the final (here the user's) access list.
      for (const std::string& name : names_in(root_)) {
        struct stat st {};
        if (name.find(".tmp.") == std::string::npos || ::stat((root_ / name).c_str(), &st) != 0)
          continue;
        ++open_temporaries;
        if ((st.st_mode & 0777) != 0600)
          ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kWrites; ++n) {
        try {
          write_private_file_atomically(target, content_of(w, n));
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : writers)
    t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failures, 0);
  std::string final_text = read_all(target);
  ASSERT_TRUE(is_whole_value(final_text));
  int w, n;
  std::sscanf(final_text.c_str(), "{\"writer\":%d,\"seq\":%d,", &w, &n);
  EXPECT_EQ(n, kWrites - 1);  // the last write of some writer
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"pin_phones.json", "pin_phones.json.lock"}));
}

TEST_F(PrivateFile, RacingProcessesAndKilledWritersNeverTearTheTarget) {
  fs::path target = root_ / "pin_attempts.json";
  constexpr size_t kBig = 2 * 1024 * 1024;
  write_private_file_atomically(target, content_of(99, 0, kBig));

  // Writer processes that race each other, and one that is killed while it writes.
  auto spawn_writer = [&](int w, int writes) {
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        for (int n = 0; writes < 0 || n < writes; ++n)
          write_private_file_atomically(target, content_of(w, n, kBig));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    return pid;
  };
  std::vector<pid_t> racers;
  for (int w = 0; w < 3; ++w)
    racers.push_back(spawn_writer(w, 6));

  int kills = 0;
  for (int round = 0; round < 4; ++round) {
    pid_t victim = spawn_writer(10 + round, -1);
    // Wait until the victim holds a temporary file, then kill it there.
    bool mid_write = false;
    for (int spin = 0; spin < 200000 && !mid_write; ++spin) {
      for (const std::string& name : names_in(root_)) {
        if (name.find(".tmp." + std::to_string(victim) + ".") != std::string::npos)
          mid_write = true;
      }
    }
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    kills += mid_write;
    EXPECT_TRUE(is_whole_value(read_all(target), kBig)) << "after killing writer " << round;
  }
  for (pid_t pid : racers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_GT(kills, 0);
  EXPECT_TRUE(is_whole_value(read_all(target), kBig));
  // The next write clears what the killed writers left.
  write_private_file_atomically(target, content_of(50, 0, kBig));
  EXPECT_EQ(names_in(root_),
            (std::vector<std::string>{"pin_attempts.json", "pin_attempts.json.lock"}));
}

}  // namespace
}  // namespace kestrovan::state
