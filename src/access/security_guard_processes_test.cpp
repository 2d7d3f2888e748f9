// Two processes of this program, each with its own guard over one data folder, take turns; jq
// reads blocks.json between their steps.

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/security_guard.h"
#include "access/testing/security_test_support.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;
using testing::ip;
using testing::run_peer;

constexpr int64_t kShared = 1'700'000'000;

// One child process that runs a guard and answers one line per command line:
//   keep ADDRESS RULE SECONDS  -> "ok"
//   check ADDRESS              -> "pass" or "refused RULE SECONDS"
//   unblock ADDRESS            -> "lifted" or "none"
class GuardProcess {
 public:
  explicit GuardProcess(const fs::path& data) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(data, to_child[0], from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(from_child[0], "r");
    out_ = to_child[1];
  }
  ~GuardProcess() {
    ::close(out_);  // end of commands: the child leaves
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::fclose(in_);
  }

  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(out_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char buffer[256] = {};
    if (::fgets(buffer, sizeof buffer, in_) == nullptr)
      return "(no answer)";
    std::string answer(buffer);
    if (!answer.empty() && answer.back() == '\n')
      answer.pop_back();
    return answer;
  }

 private:
  static void serve(const fs::path& data, int in_fd, int out_fd) {
    SecurityConfig config = default_security_config();
    config.audit_path = std::nullopt;
    auto guard = SecurityGuard::open(config, data);
    FILE* in = ::fdopen(in_fd, "r");
    char buffer[256];
    while (::fgets(buffer, sizeof buffer, in) != nullptr) {
      std::istringstream words(buffer);
      std::string verb, address, rule;
      uint64_t seconds = 0;
      words >> verb >> address;
      std::string answer;
      if (verb == "keep") {
        words >> rule >> seconds;
        guard->keep_block(SubjectIp{ip(address.c_str())}, rule, seconds, kShared);
        answer = "ok";
      } else if (verb == "check") {
        const auto refused = guard->check_request(ip(address.c_str()), std::nullopt, kShared);
        answer = refused ? fmt::format("refused {} {}", refused->rule, refused->retry_after_secs)
                         : "pass";
      } else if (verb == "unblock") {
        answer = guard->unblock(SubjectIp{ip(address.c_str())}) ? "lifted" : "none";
      } else {
        answer = "unknown";
      }
      answer += "\n";
      if (::write(out_fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
        ::_exit(3);
    }
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_ = -1;
};

class GuardProcessesTest : public testing::AuditFolder {
 protected:
  fs::path data() const { return machine_.root() / "data"; }
  // jq's reading of blocks.json: one "subject-text rule until strikes" line per block.
  std::string jq_blocks() const {
    const auto run = run_peer(
        "jq -r '.[] | \"\\(.subject.Ip // .subject.Account // (.subject.AccountFrom | "
        "join(\"@\"))) "
        "\\(.rule) \\(.until) \\(.strikes)\"' " +
        (data() / "blocks.json").string());
    EXPECT_EQ(run.status, 0);
    return run.out;
  }
};

TEST_F(GuardProcessesTest, ABlockKeptInOneRefusesTheOthersNextRequest) {
  GuardProcess one(data());
  GuardProcess two(data());
  EXPECT_EQ(two.ask("check 192.0.2.1"), "pass");
  EXPECT_EQ(one.ask("keep 192.0.2.1 login_ip 3600"), "ok");
  EXPECT_EQ(jq_blocks(), fmt::format("192.0.2.1 login_ip {} 1\n", kShared + 3600));
  EXPECT_EQ(two.ask("check 192.0.2.1"), "refused login_ip 3600");
  EXPECT_EQ(two.ask("check ::ffff:192.0.2.1"), "refused login_ip 3600");
  EXPECT_EQ(two.ask("check 192.0.2.2"), "pass");
}

TEST_F(GuardProcessesTest, UnblockingTheMappedFormInOneLiftsBothFormsForBoth) {
  GuardProcess one(data());
  GuardProcess two(data());
  EXPECT_EQ(one.ask("keep 192.0.2.1 rate 600"), "ok");
  EXPECT_EQ(two.ask("keep ::ffff:192.0.2.1 authz 3600"), "ok");
  EXPECT_EQ(jq_blocks(), fmt::format("192.0.2.1 rate {} 1\n::ffff:192.0.2.1 authz {} 1\n",
                                     kShared + 600, kShared + 3600));
  EXPECT_EQ(one.ask("check ::ffff:192.0.2.1"), "refused rate 600");
  EXPECT_EQ(two.ask("check 192.0.2.1"), "refused rate 600");

  EXPECT_EQ(one.ask("unblock ::ffff:192.0.2.1"), "lifted");
  EXPECT_EQ(jq_blocks(), "");
  for (GuardProcess* p : {&one, &two}) {
    EXPECT_EQ(p->ask("check 192.0.2.1"), "pass");
    EXPECT_EQ(p->ask("check ::ffff:192.0.2.1"), "pass");
  }
  EXPECT_EQ(two.ask("unblock 192.0.2.1"), "none");
}

}  // namespace
}  // namespace kestrovan::access
