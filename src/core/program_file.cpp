#include "core/program_file.h"

#include "base/ascii.h"
#include "protocol/program_markers.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/program_update.h"
#include "platform/services.h"

namespace kestrovan::core {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (!bytes)
    return std::nullopt;
  return std::move(bytes).value();
}

bool running_is(const Result<std::filesystem::path, Error>& folder, const char* name) {
  if (!folder)
    return false;
  auto own = platform::program_update().own_program();
  if (!own)
    return false;
  return program_path_key(*own) == program_path_key(*folder / name);
}

bool is_number(std::string_view part) {
  if (part.empty())
    return false;
  for (char c : part)
    if (c < '0' || c > '9')
      return false;
  return part.size() == 1 || part[0] != '0';
}

bool is_identifier(std::string_view part) {
  if (part.empty())
    return false;
  for (char c : part) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

struct Semver {
  std::vector<std::string_view> core;  // three numbers
  std::vector<std::string_view> pre;   // empty for a release
};

std::optional<Semver> parse_semver(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part))
        return std::nullopt;
    text = text.substr(0, plus);
  }
  Semver out;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    out.pre = split(text.substr(dash + 1), '.');
    for (auto part : out.pre) {
      if (!is_identifier(part))
        return std::nullopt;
      const bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric && !is_number(part))
        return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  out.core = split(text, '.');
  if (out.core.size() != 3)
    return std::nullopt;
  for (auto part : out.core)
    if (!is_number(part))
      return std::nullopt;
  return out;
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::string program_path_key(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  for (char& c : text)
    c = c == '/' ? '\\' : ascii_lower(c);
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<std::string> program_file_sha256() {
  auto own = platform::program_update().own_program();
  if (!own)
    return std::nullopt;
  auto bytes = read_whole(*own);
  if (!bytes)
    return std::nullopt;
  return sha256_hex(*bytes);
}

std::string setup_server_url(const std::optional<std::string>& given) {
  if (given)
    return *given;
  auto own = platform::program_update().own_program();
  if (!own)
    return kDefaultServerUrl;
  auto bytes = read_whole(*own);
  if (!bytes)
    return kDefaultServerUrl;
  std::string_view tail(*bytes);
  if (tail.size() > kTrailerTailBytes)
    tail = tail.substr(tail.size() - kTrailerTailBytes);
  return read_server_url_trailer(tail).value_or(kDefaultServerUrl);
}

std::filesystem::path old_copy_path(const std::filesystem::path& program) {
  std::filesystem::path out = program;
  out.replace_filename(program.filename().string() + ".old");
  return out;
}

Result<std::filesystem::path, Error> program_files_install_dir() {
  auto folder = platform::machine().known_folder(platform::KnownFolder::ProgramFiles);
  if (!folder)
    return Err{Error(folder.error().text).with_context("finding Program Files")};
  if (!is_valid_utf8(folder->string()))
    return Err{Error("Program Files' path is not text")};
  return *folder / "Kestrovan";
}

Result<std::filesystem::path, Error> user_install_dir() {
  auto local = platform::machine().env("LOCALAPPDATA");
  if (!local || local->empty())
    return Err{Error("LOCALAPPDATA is not set")};
  return std::filesystem::path(*local) / "Programs" / "Kestrovan";
}

// The per-user install runs as KestrovanAgent.exe, or still under the old name Kestrovan.exe
// until the layout move renames it.
bool is_user_installed_agent() {
  const auto folder = user_install_dir();
  return running_is(folder, kAgentFileName) || running_is(folder, kLauncherFileName);
}
bool is_machine_installed_agent() {
  return running_is(program_files_install_dir(), kAgentFileName);
}

void remove_update_leftovers(bool protected_state) {
  auto& files = platform::files();
  const auto folder = protected_state ? program_files_install_dir() : user_install_dir();
  if (protected_state && (!folder || !is_machine_installed_agent()))
    return;
  if (folder) {
    for (const char* name : {"Kestrovan.exe.old", "Kestrovan.exe.new", "KestrovanAgent.exe.old",
                             "KestrovanAgent.exe.new"}) {
      (void)files.remove(*folder / name);
    }
  }
  if (protected_state)
    return;
  const auto temp = platform::machine().temp_dir();
  auto names = files.list(temp);
  if (!names)
    return;
  constexpr std::string_view kPrefix = "Kestrovan-Update-", kOldPrefix = "KestrovanApp-Update-";
  for (const std::string& name : *names) {
    const std::string_view n(name);
    const bool download =
        ((n.starts_with(kPrefix) && n.size() > kPrefix.size()) || n.starts_with(kOldPrefix)) &&
        n.ends_with(".exe");
    if (download)
      (void)files.remove(temp / name);
  }
}

// The file formats are the wire protocol's; these take the byte views the update code holds.
std::optional<std::string> read_server_url_trailer(std::string_view tail) {
  return protocol::read_server_url_trailer(
      {reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
}

std::optional<std::string> read_server_url_trailer(std::span<const std::byte> tail) {
  return protocol::read_server_url_trailer(
      {reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
}

std::optional<std::string> find_version_marker(std::string_view bytes) {
  return protocol::find_version_marker({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::strong_ordering> compare_semver(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y)
    return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (auto c = compare_numbers(x->core[i], y->core[i]); c != 0)
      return c;
  }
  // A pre-release has lower precedence than its release (SemVer 2.0.0, item 11).
  if (x->pre.empty() || y->pre.empty())
    return x->pre.empty() <=> y->pre.empty();
  for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    const auto p = x->pre[i], q = y->pre[i];
    const bool pn = p.find_first_not_of("0123456789") == std::string_view::npos;
    const bool qn = q.find_first_not_of("0123456789") == std::string_view::npos;
    std::strong_ordering c = std::strong_ordering::equal;
    if (pn && qn)
      c = compare_numbers(p, q);
    else if (pn != qn)
      c = pn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = p.compare(q) <=> 0;
    if (c != 0)
      return c;
  }
  return x->pre.size() <=> y->pre.size();
}

}  // namespace kestrovan::core
