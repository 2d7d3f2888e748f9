#include "state/path_text_helpers.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "state/text_rules.h"
#include "state/toml_lexing.h"

namespace kestrovan::state {

std::string expand_percent_vars(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('%', pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos || close == open + 1) {
      out += '%';
      pos = open + 1;
      continue;
    }
    std::string name(text.substr(open + 1, close - open - 1));
    std::optional<std::string> value = lookup(name);
    if (value && !toml::first_invalid_utf8(*value)) {
      out += *value;
    } else {
      out += '%' + name + '%';
    }
    pos = close + 1;
  }
  return out;
}

std::string expand_percent_vars(std::string_view text) {
  return expand_percent_vars(text,
                             [](const std::string& name) { return platform::machine().env(name); });
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out;
}

namespace {

constexpr uint32_t kReparseTagAppExecLink = 0x8000001B;  // IO_REPARSE_TAG_APPEXECLINK

uint32_t u32_at(std::span<const std::byte> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<std::string> app_exec_link_target(std::span<const std::byte> data) {
  if (data.size() < 14 || u32_at(data, 0) != kReparseTagAppExecLink || u32_at(data, 8) != 3)
    return std::nullopt;
  std::vector<char16_t> units;
  for (size_t i = 12; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint16_t>(data[i]) |
                                          static_cast<uint16_t>(data[i + 1]) << 8));
  }
  size_t at = 0;
  for (int skip = 0; skip < 2; ++skip) {
    while (at < units.size() && units[at] != 0)
      ++at;
    if (at == units.size())
      return std::nullopt;
    ++at;
  }
  std::string out;
  for (; at < units.size() && units[at] != 0; ++at) {
    uint32_t cp = units[at];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at + 1 >= units.size() || units[at + 1] < 0xDC00 || units[at + 1] > 0xDFFF)
        return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++at] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

std::vector<std::string> program_roots_list(std::span<const std::string> folders) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::string key = folder;
    for (char& c : key) {
      if (c == '/')
        c = '\\';
    }
    while (!key.empty() && key.back() == '\\')
      key.pop_back();
    key = lower_case(key);
    if (!key.empty())
      out.push_back(std::move(key));
  }
  return out;
}

std::string strip_control_chars(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  size_t i = 0;
  while (i < text.size() && kept < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    bool control = c < 0x20 || c == 0x7F ||
                   (c == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (!control) {
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string key_list_text(std::span<const std::string> display_texts) {
  std::string out;
  for (const std::string& text : display_texts) {
    if (!out.empty())
      out += ',';
    out += text;
    if (text.starts_with("send_keys"))
      break;
  }
  return out;
}

uint64_t count_recent_requests(const std::deque<std::chrono::steady_clock::time_point>& instants,
                               std::chrono::steady_clock::time_point now) {
  uint64_t count = 0;
  for (auto instant : instants) {
    auto age = instant < now ? now - instant : std::chrono::steady_clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(age).count() < 600)
      ++count;
  }
  return count;
}

}  // namespace kestrovan::state
