#include "platform/sim/security_software_sim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/linux/exec_args_linux.h"

extern char** environ;

namespace kestrovan::platform::sim {

namespace {

using nlohmann::json;

// Whether a rule's expressions stop at a drop or reject.
bool drops(const json& expr) {
  for (const auto& e : expr) {
    if (e.is_object() && (e.contains("drop") || e.contains("reject")))
      return true;
  }
  return false;
}

// Every string value below `j`.
void strings_of(const json& j, std::vector<std::string>& out) {
  if (j.is_string()) {
    out.push_back(j.get<std::string>());
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      out.push_back(key);
      strings_of(value, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j)
      strings_of(v, out);
  }
}

// Whether the rule can match UDP: it names udp, or it names no transport protocol at all.
bool matches_udp(const json& expr) {
  std::vector<std::string> words;
  strings_of(expr, words);
  bool names_protocol = false;
  for (const auto& w : words) {
    if (w == "udp")
      return true;
    if (w == "l4proto" || w == "protocol" || w == "nexthdr" || w == "tcp" || w == "icmp" ||
        w == "icmpv6" || w == "sctp")
      names_protocol = true;
  }
  return !names_protocol;
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end())
    return {};
  if (it->is_string())
    return it->get<std::string>();
  return it->dump();
}

// The output of `nft -j list ruleset`; none when nft cannot be started or fails.
std::optional<std::string> nft_ruleset() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::optional<std::string> out;
  for (const char* program : {"/usr/sbin/nft", "/sbin/nft", "nft"}) {
    std::vector<std::string> args = linux_impl::program_argv(program, {"-j", "list", "ruleset"});
    auto argv = linux_impl::c_string_array(args);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
      continue;
    ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      out = std::move(text);
    break;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (pipe_fds[1] >= 0)
    ::close(pipe_fds[1]);
  return out;
}

class HostSecuritySoftware final : public SecuritySoftware {
 public:
  explicit HostSecuritySoftware(std::filesystem::path root) : root_(std::move(root)) {}

  SecurityScan scan() override {
    if (auto table = read_security_table(root_))
      return *table;
    SecurityScan out;
    if (auto ruleset = nft_ruleset())
      out.firewall_rules = nft_udp_drop_rules(*ruleset);
    return out;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::vector<std::string> nft_udp_drop_rules(std::string_view text) {
  std::vector<std::string> out;
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
    return out;
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object() || !item.contains("rule"))
      continue;
    const auto& rule = item["rule"];
    if (!rule.is_object() || !rule.contains("expr") || !rule["expr"].is_array())
      continue;
    const auto& expr = rule["expr"];
    if (!drops(expr) || !matches_udp(expr))
      continue;
    std::string line = "nftables " + text_of(rule, "family") + " " + text_of(rule, "table") + " " +
                       text_of(rule, "chain") + " handle " + text_of(rule, "handle");
    if (auto comment = text_of(rule, "comment"); !comment.empty())
      line += " (" + comment + ")";
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<SecurityScan> read_security_table(const std::filesystem::path& root) {
  std::ifstream in(root / kSecurityTableFile, std::ios::binary);
  if (!in)
    return std::nullopt;
  const json doc = json::parse(in, nullptr, false);
  if (!doc.is_object())
    return std::nullopt;
  SecurityScan out;
  auto list = [&](const char* key, std::vector<std::string>& into) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array())
      return;
    for (const auto& v : *it) {
      if (v.is_string())
        into.push_back(v.get<std::string>());
    }
  };
  list("firewall_rules", out.firewall_rules);
  list("security_programs", out.security_programs);
  return out;
}

std::unique_ptr<SecuritySoftware> make_host_security_software(std::filesystem::path root) {
  return std::make_unique<HostSecuritySoftware>(std::move(root));
}

}  // namespace kestrovan::platform::sim
