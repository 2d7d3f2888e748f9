#include "hub/direct_login_removal.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/services.h"
#include "state/private_file.h"

namespace kestrovan::hub {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::direct_cleanup";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::nullopt;
  return text;
}

// Deletes `path`: true when deleted, false when missing or on a (logged) failure.
bool remove_if_there(const fs::path& path) {
  auto removed = platform::files().remove(path);
  if (removed)
    return true;
  if (!platform::is_missing(removed.error())) {
    KLOG_WARN(kTarget, fmt::format("could not remove {}: {}", path.string(), removed.error().text));
  }
  return false;
}

// Whether an audit line stays: the PC's own events ("event" a text beginning with "pc_"), and
// lines that do not parse at all (a torn last write is not the old sign-in's to take away).
bool audit_line_stays(std::string_view line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded())
    return true;
  if (!parsed.is_object())
    return false;
  auto event = parsed.find("event");
  return event != parsed.end() && event->is_string() &&
         event->get_ref<const std::string&>().starts_with("pc_");
}

// Takes the direct sign-in lines out of one audit log; the entry for the removal list, if any.
std::optional<std::string> clean_audit_log(const fs::path& path) {
  const auto text = read_file(path);
  if (!text)
    return std::nullopt;
  std::vector<std::string_view> kept;
  size_t removed = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (audit_line_stays(line))
      kept.push_back(line);
    else
      ++removed;
  }
  if (removed == 0)
    return std::nullopt;
  try {
    if (kept.empty()) {
      auto gone = platform::files().remove(path);
      if (!gone)
        throw Error(gone.error().text).with_context("removing " + path.string());
    } else {
      std::string out;
      for (const auto line : kept) {
        out += line;
        out += '\n';
      }
      state::write_private_file_atomically(path, out);
    }
  } catch (const Error& e) {
    KLOG_WARN(kTarget, fmt::format("could not clean {}: {}", path.string(), e.joined()));
    return std::nullopt;
  }
  return fmt::format("{} ({} direct sign-in lines)", path.string(), removed);
}

// Takes the old feature's keys out of managed.json; the entry for the removal list, if any.
std::optional<std::string> clean_managed_file(const fs::path& path) {
  const auto text = read_file(path);
  if (!text)
    return std::nullopt;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    if (text->find("password_hash") != std::string::npos && remove_leftover_file(path))
      return path.string() + " (removed: unreadable, with a password hash)";
    return std::nullopt;
  }
  if (!parsed.is_object())
    return std::nullopt;
  size_t erased = parsed.erase("accounts") + parsed.erase("public_ip");
  if (auto policy = parsed.find("policy"); policy != parsed.end() && policy->is_object())
    erased += policy->erase("direct_access") + policy->erase("direct_port");
  if (erased == 0)
    return std::nullopt;
  try {
    std::string out;
    try {
      out = parsed.dump(2);
    } catch (const nlohmann::json::exception& e) {
      throw Error(e.what()).with_context("writing the settings as text");
    }
    state::write_private_file_atomically(path, out);
  } catch (const Error& e) {
    KLOG_WARN(kTarget, fmt::format("could not clean {}: {}", path.string(), e.joined()));
    // Only a password hash is worth losing the server's other settings for.
    if (text->find("password_hash") != std::string::npos && remove_leftover_file(path))
      return path.string() + " (removed: could not be rewritten)";
    return std::nullopt;
  }
  return path.string() + " (the password hash and direct settings)";
}

}  // namespace

bool remove_leftover_file(const fs::path& path) {
  auto removed = platform::files().remove(path);
  if (!removed) {
    KLOG_WARN(kTarget, fmt::format("could not remove {}: {}", path.string(), removed.error().text));
    return false;
  }
  return true;
}

void remove_direct_login(const fs::path& state_folder) {
  const fs::path direct = state_folder / "direct";
  std::vector<std::string> removed;
  for (const fs::path& file :
       {direct / "cert.der", direct / "key.der", direct / "token.key", direct / "blocks.json",
        direct / "cert.der.tmp", direct / "key.der.tmp", direct / "token.key.tmp",
        direct / "blocks.json.tmp", state_folder / "direct-sessions.json",
        state_folder / "direct-sessions.json.tmp"}) {
    if (remove_if_there(file))
      removed.push_back(file.string());
  }
  for (int i = 0; i <= 9; ++i) {
    const fs::path log = direct / (i == 0 ? std::string("audit.log") : fmt::format("audit.log.{}", i));
    if (auto entry = clean_audit_log(log))
      removed.push_back(std::move(*entry));
  }
  if (auto entry = clean_managed_file(state_folder / "managed.json"))
    removed.push_back(std::move(*entry));
  if (!removed.empty()) {
    KLOG_INFO(kTarget, "direct login was removed: took away what it left: " +
                           fmt::format("{}", fmt::join(removed, ", ")));
  }
}

}  // namespace kestrovan::hub
