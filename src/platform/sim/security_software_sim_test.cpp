// The security software family of this build: the machine's own table when it has one, else the
// nftables rules that drop UDP, read from the real nft in a network namespace of the test's own.
#include "platform/sim/security_software_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestrovan::platform::sim {
namespace {

TEST(SecuritySoftwareSimTest, UdpDropRulesOfAnNftRuleset) {
  const std::string ruleset = R"({"nftables": [
    {"metainfo": {"version": "1.0.6"}},
    {"table": {"family": "inet", "name": "f", "handle": 1}},
    {"rule": {"family": "inet", "table": "f", "chain": "out", "handle": 2, "comment": "no stun",
      "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}},
                "right": 3478}}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "f", "chain": "out", "handle": 3,
      "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
                "right": 22}}, {"drop": null}]}},
    {"rule": {"family": "ip", "table": "g", "chain": "in", "handle": 4,
      "expr": [{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "udp"}},
               {"accept": null}]}},
    {"rule": {"family": "ip", "table": "g", "chain": "in", "handle": 5,
      "expr": [{"match": {"op": "<", "left": {"numgen": {"mode": "random", "mod": 100}},
                "right": 5}}, {"reject": null}]}}
  ]})";
  EXPECT_EQ(nft_udp_drop_rules(ruleset),
            (std::vector<std::string>{"nftables inet f out handle 2 (no stun)",
                                      "nftables ip g in handle 5"}));
  for (const char* bad : {"", "{", "[]", R"({"nftables": 3})", R"({"nftables": [{"rule": 1}]})"})
    EXPECT_TRUE(nft_udp_drop_rules(bad).empty()) << bad;
}

TEST(SecuritySoftwareSimTest, TheMachinesTableAnswersWhenItHasOne) {
  char dir[] = "/tmp/kestrovan-security-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path root = dir;
  EXPECT_FALSE(read_security_table(root));
  {
    std::ofstream(root / kSecurityTableFile)
        << R"({"firewall_rules": ["Block Kestrovan UDP"], "security_programs": ["avp.exe", 3]})";
  }
  auto software = make_host_security_software(root);
  const auto scan = software->scan();
  EXPECT_EQ(scan.firewall_rules, (std::vector<std::string>{"Block Kestrovan UDP"}));
  EXPECT_EQ(scan.security_programs, (std::vector<std::string>{"avp.exe"}));
  std::filesystem::remove_all(root);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0)
    return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a user and network namespace of its own, a child process sets up nftables rules with the
// real nft and scans them; the parent reads what it found.
TEST(SecuritySoftwareSimTest, ReadsTheRealNftablesRules) {
  if (::access("/usr/sbin/nft", X_OK) != 0 && ::access("/sbin/nft", X_OK) != 0)
    GTEST_SKIP() << "nft is not installed";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto fail = [&](const char* why) {
      (void)::write(fds[1], why, std::strlen(why));
      ::_exit(2);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      fail("no namespace");
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      fail("no id map");
    const char* script =
        "PATH=/usr/sbin:/sbin:$PATH; nft add table inet kt && "
        "nft add chain inet kt out '{ type filter hook output priority 0; }' && "
        "nft add rule inet kt out udp dport 3478 drop comment '\"stun\"' && "
        "nft add rule inet kt out tcp dport 22 drop && "
        "nft add rule inet kt out numgen random mod 100 '<' 5 drop";
    if (std::system(script) != 0)
      fail("nft refused the rules");
    const auto scan = make_host_security_software("/nonexistent")->scan();
    std::string out;
    for (const auto& rule : scan.firewall_rules)
      out += rule + "\n";
    (void)::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && got == "no namespace")
    GTEST_SKIP() << "user namespaces are not available here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  EXPECT_EQ(got,
            "nftables inet kt out handle 2 (stun)\n"
            "nftables inet kt out handle 4\n");
}

}  // namespace
}  // namespace kestrovan::platform::sim
