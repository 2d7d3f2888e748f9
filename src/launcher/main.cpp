// The launcher: the small second program that starts a command line hidden (a new session with no
// terminal, the standard streams on /dev/null, never waited for) and answers the session's UDP
// reachability probe, both by exit code alone. It shows, prints and logs nothing, keeps no files,
// and links nothing of the main program: its command-line splitting, its look at the simulated
// machine's package identity and its STUN request are its own few lines.
//   launcher --udp-probe ADDRESS   one STUN Binding request to a literal address: 0, 3 or 4
//   launcher COMMAND LINE...       starts it hidden: 0, or 1 when it cannot be started
//   launcher                       in a package, the streamer beside it with "run --tray"; else 2
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/subsystem_note.h"

KESTROVAN_SUBSYSTEM_NOTE(2);

extern char** environ;

namespace kestrovan::launcher {

// The exit codes, the only thing the launcher tells anyone.
inline constexpr int kExitDone = 0;         // started, or the probe was answered
inline constexpr int kExitStartFailed = 1;  // the command could not be started
inline constexpr int kExitNothing = 2;      // nothing to start
inline constexpr int kExitNotAnswered = 3;  // no acceptable answer before the deadline
inline constexpr int kExitBadProbe = 4;     // no literal address, or no socket

// The main program's own UDP check asks for 3 s and sends again after each 500 ms without an
// answer; the probe keeps the same values by hand, as it links nothing of that program.
inline constexpr std::chrono::milliseconds kProbeDeadline{3000};
inline constexpr std::chrono::milliseconds kProbeReadTimeout{500};
inline constexpr size_t kRequestSize = 20;
inline constexpr size_t kReceiveBuffer = 1500;
inline constexpr size_t kMachineFileLimit = 1 << 20;

inline constexpr std::string_view kProbeSwitch = "--udp-probe";
inline constexpr std::string_view kStreamerFile = "kestrovan-streamer.exe";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Windows command-line rules: arguments are separated by runs of spaces and tabs; a double quote
// toggles quoting; inside quotes two double quotes give one literal quote; 2n backslashes before
// a quote give n backslashes and the quote toggles, 2n + 1 give n backslashes and a literal quote;
// other backslashes are literal. A quoted empty text is an (empty) argument.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (is_blank(c) && !quoted) {
      if (in_arg)
        args.push_back(std::move(current));
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (in_arg)
    args.push_back(std::move(current));
  return args;
}

// One argument as the splitting above reads it back.
void append_quoted(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

// The process's command line as one text, as Windows hands a program its own: the program's
// token (quoted when it holds a blank, never escaped), then every argument quoted by the rules.
std::string command_line_of(int argc, char** argv) {
  std::string line;
  if (argc > 0 && argv[0] != nullptr) {
    const std::string_view own = argv[0];
    if (own.find_first_of(" \t") != std::string_view::npos)
      line.append("\"").append(own).append("\"");
    else
      line += own;
  }
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    append_quoted(line, argv[i]);
  }
  return line;
}

// The text after the program's own token: a token that opens with a double quote runs to the
// next one (nothing escapes it; without a second quote it is the whole line), any other up to the
// first space or tab; the blanks after it are skipped and the rest is the tail, unchanged.
std::string_view command_line_tail(std::string_view line) {
  size_t at = 0;
  if (!line.empty() && line[0] == '"') {
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos)
      return {};
    at = close + 1;
  } else {
    at = line.find_first_of(" \t");
    if (at == std::string_view::npos)
      return {};
  }
  while (at < line.size() && is_blank(line[at]))
    ++at;
  return line.substr(at);
}

// The streamer of the launcher's own folder with "run --tray", every trailing backslash of the
// folder text dropped so that exactly one stands before the file name.
std::string packaged_command(std::string_view folder) {
  while (!folder.empty() && folder.back() == '\\')
    folder.remove_suffix(1);
  std::string command = "\"";
  command.append(folder).append("\\").append(kStreamerFile).append("\" run --tray");
  return command;
}

// The simulated machine's facts file: under $KESTROVAN_SIM_ROOT, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/kestrovan/machine.
std::string machine_facts_path() {
  std::string root;
  if (const char* env = std::getenv("KESTROVAN_SIM_ROOT"); env && *env) {
    root = env;
  } else if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    root = std::string(data) + "/kestrovan/machine";
  } else {
    const char* home = std::getenv("HOME");
    root = std::string(home && *home ? home : "/tmp") + "/.local/share/kestrovan/machine";
  }
  return root + "/machine.json";
}

// Reads one JSON string starting at its opening quote; `at` ends after the closing quote. Escapes
// are kept as written: only emptiness and one key's name matter here. None when unclosed.
std::optional<std::string_view> json_string_at(std::string_view text, size_t& at) {
  const size_t start = ++at;
  while (at < text.size()) {
    if (text[at] == '\\') {
      at += 2;
      continue;
    }
    if (text[at] == '"')
      return text.substr(start, at++ - start);
    ++at;
  }
  return std::nullopt;
}

size_t skip_json_space(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// Whether the facts name a package: the top-level "package" is a string that is not empty.
bool facts_have_package(std::string_view facts) {
  size_t at = skip_json_space(facts, 0);
  if (at >= facts.size() || facts[at] != '{')
    return false;
  ++at;
  int depth = 1;
  bool found = false;
  while (at < facts.size() && depth > 0) {
    const char c = facts[at];
    if (c == '"') {
      auto text = json_string_at(facts, at);
      if (!text)
        return false;
      if (depth != 1)
        continue;
      const size_t colon = skip_json_space(facts, at);
      if (colon >= facts.size() || facts[colon] != ':')
        continue;  // a value, not a key
      at = skip_json_space(facts, colon + 1);
      if (*text == "package") {
        // The last one counts, as with a JSON reader.
        found = false;
        if (at < facts.size() && facts[at] == '"') {
          auto value = json_string_at(facts, at);
          if (!value)
            return false;
          found = !value->empty();
        }
      }
      continue;
    }
    if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      --depth;
    ++at;
  }
  return depth == 0 && found;
}

bool has_package_identity() {
  std::ifstream in(machine_facts_path(), std::ios::binary);
  if (!in)
    return false;
  std::string facts;
  facts.resize(kMachineFileLimit);
  in.read(facts.data(), static_cast<std::streamsize>(facts.size()));
  facts.resize(static_cast<size_t>(in.gcount()));
  return facts_have_package(facts);
}

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t value = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      length = 2;
      value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      value = b & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length)
      return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      value = (value << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// The folder of the launcher's own program file as text; none when it cannot be had, has no
// parent or is not valid Unicode.
std::optional<std::string> own_folder() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size())
    return std::nullopt;
  const std::string_view path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || !is_utf8(path.substr(0, slash)))
    return std::nullopt;
  return std::string(path.substr(0, slash));
}

// Starts the command hidden: its first token names the program (searched on PATH), in a session
// of its own with no terminal, the standard streams on /dev/null, the launcher's environment and
// folder. Never waited for.
int hidden_start(std::string_view command) {
  std::vector<std::string> args = split_command_line(command);
  if (args.empty())
    return kExitStartFailed;
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return kExitStartFailed;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return kExitStartFailed;
  }
  bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  pid_t pid = -1;
  if (ready)
    ready = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return ready ? kExitDone : kExitStartFailed;
}

// A literal "a.b.c.d:port" or "[v6]:port" (no names, no scope); none for anything else.
struct ProbeAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::optional<uint16_t> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return std::nullopt;
  uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<ProbeAddress> parse_probe_address(std::string_view text) {
  ProbeAddress out;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos)
      return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = port_of(text.substr(close + 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
      return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    out.size = sizeof(sockaddr_in6);
    return out;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = port_of(text.substr(colon + 1));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
    return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  out.size = sizeof(sockaddr_in);
  return out;
}

// Exactly the probed address: family, address and port, for IPv6 also flow information and scope.
bool same_address(const ProbeAddress& probed, const sockaddr_storage& from) {
  if (from.ss_family != probed.storage.ss_family)
    return false;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(probed.storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(from);
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(probed.storage);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(from);
  return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0 &&
         a.sin6_port == b.sin6_port && a.sin6_flowinfo == b.sin6_flowinfo &&
         a.sin6_scope_id == b.sin6_scope_id;
}

using TransactionId = std::array<unsigned char, 12>;

// Twelve bytes from the system's random source; none when it fails.
std::optional<TransactionId> random_transaction_id() {
  TransactionId id{};
  size_t have = 0;
  while (have < id.size()) {
    const ssize_t n = ::getrandom(id.data() + have, id.size() - have, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    have += static_cast<size_t>(n);
  }
  return id;
}

// A Binding Request: type 0x0001, length 0, the magic cookie, the id; no attributes.
std::array<unsigned char, kRequestSize> binding_request(const TransactionId& id) {
  std::array<unsigned char, kRequestSize> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(request.data() + 8, id.data(), id.size());
  return request;
}

// At least 20 bytes, a Binding success (0x0101) or error (0x0111) response, this id. Neither the
// cookie nor the length is looked at.
bool is_accepted_answer(const unsigned char* datagram, size_t size, const TransactionId& id) {
  return size >= kRequestSize && datagram[0] == 0x01 &&
         (datagram[1] == 0x01 || datagram[1] == 0x11) &&
         std::memcmp(datagram + 8, id.data(), id.size()) == 0;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the address once a pass until an acceptable answer (0) or the deadline (3); 4 when the
// address is no literal or no socket binds. A pass sends, then waits up to the read time-out for
// one datagram; one that is not accepted, or any error, starts the next pass at once.
int udp_probe(std::string_view address) {
  const auto server = parse_probe_address(address);
  if (!server)
    return kExitBadProbe;
  const int family = server->storage.ss_family;
  Socket socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0)
    return kExitBadProbe;
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), server->size) != 0)
    return kExitBadProbe;
  const auto id = random_transaction_id();
  if (!id)
    return kExitBadProbe;
  const auto request = binding_request(*id);
  const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  std::vector<unsigned char> buffer(kReceiveBuffer);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return kExitNotAnswered;
    (void)::sendto(socket.get(), request.data(), request.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&server->storage), server->size);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kProbeReadTimeout);
    timeval timeout{static_cast<time_t>(wait.count() / 1'000'000),
                    static_cast<suseconds_t>(wait.count() % 1'000'000)};
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0)
      continue;
    if (same_address(*server, from) &&
        is_accepted_answer(buffer.data(), static_cast<size_t>(n), *id))
      return kExitDone;
  }
}

int launcher_main(int argc, char** argv) {
  const std::string line = command_line_of(argc, argv);
  const std::vector<std::string> args = split_command_line(line);
  if (args.size() >= 2 && args[1] == kProbeSwitch)
    return udp_probe(args.size() >= 3 ? std::string_view(args[2]) : std::string_view());
  const std::string_view tail = command_line_tail(line);
  if (!tail.empty())
    return hidden_start(tail);
  if (!has_package_identity())
    return kExitNothing;
  const auto folder = own_folder();
  if (!folder)
    return kExitNothing;
  return hidden_start(packaged_command(*folder));
}

}  // namespace kestrovan::launcher

#ifndef KESTROVAN_LAUNCHER_NO_MAIN
int main(int argc, char** argv) {
  return kestrovan::launcher::launcher_main(argc, argv);
}
#endif
