#include "apps/program_facts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>


#include "apps/signers.h"
#include "apps/version_resource.h"
#include "base/ascii.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "platform/machine.h"
#include "platform/pe_image.h"
#include "platform/services.h"
#include "protocol/json_writer.h"
#include "protocol/versions.h"
#include "state/path_text_helpers.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr size_t kHashChunk = 65536;
constexpr size_t kMaxExeChars = 128;
constexpr size_t kMaxRestChars = 128;

// '/' as '\', trailing '\' removed, full Unicode lower case.
std::string normalised(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  while (!out.empty() && out.back() == '\\')
    out.pop_back();
  return state::lower_case(out);
}

void optional_string(protocol::json::JsonWriter& w, const std::optional<std::string>& value) {
  if (value)
    w.string(*value);
  else
    w.null();
}

}  // namespace

std::vector<std::string> program_roots() {
  auto& machine = platform::machine();
  std::vector<std::string> roots;
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemRoot"}) {
    if (auto value = machine.env(name); value && is_valid_utf8(*value))
      roots.push_back(*value);
  }
  if (auto files = machine.env("ProgramFiles"); files && is_valid_utf8(*files))
    roots.push_back(*files + "\\WindowsApps");
  return roots;
}

std::optional<std::string> user_home_dir() {
  auto& machine = platform::machine();
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (auto value = machine.env(name); value && is_valid_utf8(*value))
      return value;
  }
  return std::nullopt;
}

std::optional<std::string> path_below_program_roots(std::string_view path,
                                                    std::span<const std::string> roots,
                                                    const std::optional<std::string>& home) {
  const std::string p = normalised(path);
  if (home) {
    const std::string h = normalised(*home);
    if (!h.empty() && p.size() > h.size() && p.starts_with(h) && p[h.size()] == '\\')
      return std::nullopt;
  }
  if (p.find("\\users\\") != std::string::npos || p.starts_with("\\home\\"))
    return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& root : roots) {
    if (auto key = normalised(root); !key.empty())
      keys.push_back(std::move(key));
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& root : keys) {
    if (p.size() <= root.size() || !p.starts_with(root) || p[root.size()] != '\\')
      continue;
    std::string rest = p.substr(root.size() + 1);
    if (rest.empty() || count_code_points(rest) > kMaxRestChars)
      return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  auto file = platform::open_file_source(path);
  if (!file || file->size() > kMaxHashedFileBytes)
    return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  std::vector<std::byte> chunk(kHashChunk);
  for (uint64_t at = 0; at < file->size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(file->size() - at, chunk.size()));
    if (!file->read(at, std::span(chunk).first(n)) ||
        EVP_DigestUpdate(ctx.get(), chunk.data(), n) != 1) {
      return std::nullopt;
    }
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return std::nullopt;
  return lower_hex(std::span(digest, length));
}

std::optional<std::string> program_file_version(const std::filesystem::path& path) {
  auto block = version_block_of(path);
  return block ? version_of_block(*block) : std::nullopt;
}

ProgramFacts program_facts(std::string_view path_text) {
  const std::string path = state::utf8_lossy(path_text);
  const std::string_view name = file_name_of(path);
  ProgramFacts facts;
  facts.exe = state::lower_case(state::strip_control_chars(name, kMaxExeChars));
  const std::filesystem::path file(path);
  if (auto version = program_file_version(file); version && protocol::is_dotted_version(*version))
    facts.file_version = std::move(version);
  const auto roots = program_roots();
  facts.path = path_below_program_roots(path, roots, user_home_dir());
  facts.sha256 = file_sha256_hex(file);
  facts.signer = program_signer(file);
  return facts;
}

std::string program_facts_json(const ProgramFacts& facts) {
  std::string out;
  protocol::json::JsonWriter w(out);
  w.begin_object();
  w.key("exe");
  w.string(facts.exe);
  w.key("file_version");
  optional_string(w, facts.file_version);
  w.key("path");
  optional_string(w, facts.path);
  w.key("sha256");
  optional_string(w, facts.sha256);
  w.key("signer");
  optional_string(w, facts.signer);
  w.end_object();
  return out;
}

}  // namespace kestrovan::apps
