#include "diagnostics/report.h"

#include <charconv>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "core/cli.h"
#include "core/program_file.h"
#include "diagnostics/redaction.h"
#include "hub/status_board.h"
#include "media/machine_fingerprint.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "protocol/managed_config.h"
#include "state/managed_file.h"
#include "state/settings_file.h"
#include "state/text_rules.h"

namespace kestrovan::diagnostics {
namespace {

constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr size_t kRegTextUnits = 256;
constexpr uint64_t kLockBudget = 65'536;
constexpr size_t kCodecChoiceBytes = 8192;

std::optional<platform::RegValue> current_version_value(std::string_view name) {
  auto key = platform::registry().open(platform::RegHive::LocalMachine, kCurrentVersionKey,
                                       platform::RegAccess::Read);
  if (!key)
    return std::nullopt;
  auto value = (*key)->value(name);
  if (!value)
    return std::nullopt;
  return std::move(value).value();
}

std::optional<uint32_t> read_ubr() {
  const auto value = current_version_value("UBR");
  if (!value || value->type != platform::RegType::Dword || value->bytes.size() != 4)
    return std::nullopt;
  uint32_t out = 0;
  for (size_t k = 0; k < 4; ++k)
    out |= static_cast<uint32_t>(value->bytes[k]) << (8 * k);
  return out;
}

// An unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.starts_with('-'))
    return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(text, pos, at - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8(text, i);
    if (!decoded) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const char32_t c = decoded->code;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  out += '"';
  return out;
}

namespace {

std::string option_form(const std::optional<uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string_view close_rule_text(state::CloseOnDisconnect rule) {
  switch (rule) {
    case state::CloseOnDisconnect::Never:
      return "Never";
    case state::CloseOnDisconnect::Launched:
      return "Launched";
    case state::CloseOnDisconnect::Always:
      return "Always";
  }
  return "Launched";
}

std::string app_exe_text(const protocol::RegisteredApp& app) {
  if (app.match_exe)
    return *app.match_exe;
  const size_t cut = app.command.find_last_of("\\/");
  return cut == std::string::npos ? app.command : app.command.substr(cut + 1);
}

void append_managed(std::string& out, const std::filesystem::path& pairing_file) {
  out += "\n== managed.json ==\n";
  const auto managed = state::load_managed_config(state::managed_json_path(pairing_file));
  if (!managed) {
    out += "(none)\n";
    return;
  }
  std::string policy;
  try {
    policy = protocol::encode_pc_policy(managed->policy);
  } catch (const std::exception&) {
    policy.clear();
  }
  out += fmt::format("policy: {}\n", policy);
  out += fmt::format("open windows: {}\n", managed->open_windows);
  out += fmt::format("session stats: {}\n", managed->session_stats);
  out +=
      fmt::format("apps: {} (their paths and arguments are not included)\n", managed->apps.size());
  for (const auto& app : managed->apps) {
    out += fmt::format("  app {}: {}, exe {}, launch timeout {}, icon {}\n", app.id,
                       quoted_form(app.name), quoted_form(app_exe_text(app)),
                       option_form(app.launch_timeout_secs), app.icon_sha256 ? "yes" : "no");
  }
}

void append_settings(std::string& out, const std::filesystem::path& settings_file) {
  out += "\n== streamer.toml ==\n";
  try {
    const state::Settings settings = state::load_settings_file(settings_file);
    const auto& apps = settings.apps;
    out += fmt::format(
        "close on disconnect: {}, grace {} s, reconnect wait {} s, launch timeout {} s, local "
        "apps: {}\n",
        close_rule_text(apps.close_on_disconnect), apps.close_grace_secs, apps.reconnect_wait_secs,
        apps.launch_timeout_secs, apps.list.size());
    out += fmt::format("clipboard: {}\n", encode_clipboard_settings(settings.clipboard));
  } catch (const Error& e) {
    out += fmt::format("(cannot be read: {})\n", e.joined());
  } catch (const std::exception& e) {
    out += fmt::format("(cannot be read: {})\n", e.what());
  }
}

void append_codec_choice(std::string& out, const std::filesystem::path& pairing_file) {
  out += "\n== codec-choice.json ==\n";
  std::ifstream in(state::codec_choice_path(pairing_file), std::ios::binary);
  if (!in) {
    out += "(none)\n";
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    out += "(none)\n";
    return;
  }
  if (bytes.size() > kCodecChoiceBytes)
    bytes.resize(kCodecChoiceBytes);
  out += state::utf8_lossy(bytes);
  out += '\n';
}

std::optional<uint64_t> file_size_of(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (!in || end < 0)
    return std::nullopt;
  return static_cast<uint64_t>(end);
}

}  // namespace

std::optional<std::string> windows_version_value(std::string_view name) {
  const auto value = current_version_value(name);
  if (!value || value->type != platform::RegType::String)
    return std::nullopt;
  // The buffer holds 256 units, the terminating NUL included.
  if (value->bytes.size() > kRegTextUnits * 2)
    return std::nullopt;
  std::u16string units;
  for (size_t k = 0; k + 1 < value->bytes.size(); k += 2)
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(value->bytes[k]) |
                                          (static_cast<uint8_t>(value->bytes[k + 1]) << 8)));
  while (!units.empty() && units.back() == u'\0')
    units.pop_back();
  return utf16_to_utf8_lossy(units);
}

std::string windows_line() {
  const auto ubr = read_ubr();
  const std::string build = windows_version_value("CurrentBuildNumber").value_or("");
  std::string product = windows_version_value("ProductName").value_or("Windows");
  if (const auto number = read_u32(build); number && *number >= 22000)
    product = replace_all(product, "Windows 10", "Windows 11");
  const std::string display = windows_version_value("DisplayVersion").value_or("");
  const std::string build_text = ubr ? fmt::format("{}.{}", build, *ubr) : build;
  const std::string line = fmt::format("{} {} (build {})", product, display, build_text);
  std::string out;
  for (const auto piece : split_white_space(line)) {
    if (!out.empty())
      out += ' ';
    out.append(piece);
  }
  return out;
}

std::vector<DisplayAdapter> hardware_display_adapters() {
  return media::display_adapters();
}

std::string adapter_report_line(const DisplayAdapter& adapter) {
  return fmt::format("{} ({:04x}:{:04x})", adapter.description, adapter.vendor_id,
                     adapter.device_id);
}

std::string encode_clipboard_settings(const state::ClipboardSettings& clipboard) {
  return fmt::format("{{\"enabled\":{},\"max_bytes\":{}}}", clipboard.enabled, clipboard.max_bytes);
}

SystemFacts system_facts() {
  SystemFacts facts;
  facts.version = core::kProgramVersion;
  facts.program_sha256 = core::program_file_sha256().value_or("-");
  facts.installed = core::is_user_installed_agent() || core::is_machine_installed_agent();
  facts.windows = windows_line();
  for (const auto& adapter : hardware_display_adapters())
    facts.graphics.push_back(adapter_report_line(adapter));
  facts.status = hub::status_label();
  return facts;
}

std::string log_tail(const std::vector<std::filesystem::path>& files, uint64_t budget) {
  std::vector<std::string> chunks;  // newest first
  bool cut = false;
  for (size_t k = files.size(); k-- > 0;) {
    if (budget == 0) {
      std::error_code ec;
      if (std::filesystem::exists(files[k], ec))
        cut = true;
      break;
    }
    std::ifstream in(files[k], std::ios::binary);
    if (!in)
      continue;
    const auto size = file_size_of(in);
    if (!size)
      continue;
    const uint64_t n = std::min(budget, *size);
    in.seekg(static_cast<std::streamoff>(*size - n), std::ios::beg);
    if (!in)
      continue;
    std::string chunk(n, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in.gcount()) != n)
      continue;
    chunks.push_back(std::move(chunk));
    budget -= n;
    if (*size > n)
      cut = true;
  }
  std::string joined;
  for (size_t k = chunks.size(); k-- > 0;)
    joined += chunks[k];
  if (cut) {
    const size_t feed = joined.find('\n');
    if (feed != std::string::npos)
      joined.erase(0, feed + 1);
  }
  return state::utf8_lossy(joined);
}

std::filesystem::path rotated_log_name(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".1";
  return out;
}

std::string server_without_user_info(std::string_view server) {
  const size_t scheme = server.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authority_end = server.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos)
    authority_end = server.size();
  const size_t at = server.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(server);
  return std::string(server.substr(0, authority)) + std::string(server.substr(authority + at + 1));
}

std::string diagnostics_report_text(const SystemFacts& facts,
                                    const state::ConfigPaths& paths,
                                    const std::optional<std::filesystem::path>& log_file,
                                    const state::StreamerConfig& config,
                                    uint64_t log_budget,
                                    uint64_t setup_budget) {
  const auto since_epoch = platform::clock().system_now().time_since_epoch();
  const int64_t seconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::string out = "Kestrovan diagnostics\n";
  out += fmt::format("made: unix {}\n", seconds);
  out += fmt::format("version: {}\n", facts.version);
  out += fmt::format("program sha256: {}\n", facts.program_sha256);
  out += fmt::format("installed: {}\n", facts.installed);
  out += fmt::format("windows: {}\n", facts.windows);
  for (const auto& line : facts.graphics)
    out += fmt::format("graphics: {}\n", line);
  out += fmt::format("status: {}\n", facts.status);
  out += "\n== streamer.json ==\n";
  out += fmt::format("server: {}\n", server_without_user_info(config.server));
  out += fmt::format("pc id: {}\n", config.streamer_id.to_string());
  out += fmt::format("name: {}\n", config.name);
  out += "(its token is not included)\n";
  append_managed(out, paths.pairing_file);
  append_settings(out, paths.settings_file);
  append_codec_choice(out, paths.pairing_file);

  out += fmt::format("\n== log (last {} KB) ==\n", log_budget / 1024);
  if (log_file) {
    out += log_tail({rotated_log_name(*log_file), *log_file}, log_budget);
    out += fmt::format("\n== setup.log (last {} KB) ==\n", setup_budget / 1024);
    out += log_tail({log_file->parent_path() / "setup.log"}, setup_budget);
  }
  if (facts.installed) {
    if (auto folder = core::program_files_install_dir()) {
      for (const char* name : {"lock-service.log", "lock-helper.log"}) {
        const auto file = *folder / name;
        out += fmt::format("\n== {} (last 64 KB) ==\n", name);
        out += log_tail({rotated_log_name(file), file}, kLockBudget);
      }
    }
  }
  return redact_report(out, secret_list(config.token));
}

}  // namespace kestrovan::diagnostics
