#include "platform/sim/sim_clipboard.h"

#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/sim/faults.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

constexpr int64_t kOpenHolds = 24LL * 3600 * 1000;  // an open session holds it until closed

bool held_by_other(const json& clipboard, int64_t now) {
  if (!clipboard.contains("holder") || !clipboard["holder"].is_object())
    return false;
  const auto& h = clipboard["holder"];
  if (h.value("until", int64_t{0}) <= now)
    return false;
  return h.value("pid", 0u) != static_cast<uint32_t>(::getpid()) ||
         h.value("thread", 0u) != static_cast<uint32_t>(::gettid());
}

bool well_formed(const std::u16string& units) {
  if (units.empty() || units.back() != 0)
    return false;
  for (size_t i = 0; i + 1 < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == 0)
      return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

class SimClipboardSession final : public ClipboardSession {
 public:
  explicit SimClipboardSession(std::filesystem::path root) : root_(std::move(root)) {}
  ~SimClipboardSession() override {
    change_json_object(root_, "clipboard.json", [](json& c) {
      if (c.contains("holder") && c["holder"].value("pid", 0u) == static_cast<uint32_t>(::getpid()))
        c.erase("holder");
    });
  }

  std::optional<std::u16string> text() override {
    if (take_fault(root_, "clipboard.read"))
      return std::nullopt;
    return clipboard_units(read_json_file(root_ / "clipboard.json").value_or(json::object()));
  }

  Outcome<void> empty() override {
    change_json_object(root_, "clipboard.json", [](json& c) {
      c.erase("text");
      c.erase("raw");
      c["sequence"] = c.value("sequence", 0u) + 1;
    });
    return {};
  }

  Outcome<void> set_text(const std::u16string& units) override {
    change_json_object(root_, "clipboard.json", [&](json& c) { store_clipboard_units(c, units); });
    return {};
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::optional<std::u16string> clipboard_units(const json& clipboard) {
  if (clipboard.contains("text") && clipboard["text"].is_string()) {
    auto units = utf8_to_utf16(clipboard["text"].get<std::string>());
    units.push_back(0);
    return units;
  }
  if (clipboard.contains("raw") && clipboard["raw"].is_string()) {
    const auto hex = clipboard["raw"].get<std::string>();
    std::u16string units;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
      try {
        units.push_back(static_cast<char16_t>(std::stoul(hex.substr(i, 4), nullptr, 16)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    return units;
  }
  return std::nullopt;
}

void store_clipboard_units(json& clipboard, const std::u16string& units) {
  clipboard.erase("text");
  clipboard.erase("raw");
  if (well_formed(units)) {
    clipboard["text"] = utf16_to_utf8_lossy(std::u16string_view(units).substr(0, units.size() - 1));
  } else {
    std::string hex;
    for (char16_t u : units)
      hex += fmt::format("{:04x}", static_cast<uint32_t>(u));
    clipboard["raw"] = hex;
  }
  clipboard["sequence"] = clipboard.value("sequence", 0u) + 1;
}

void set_clipboard_text_of_machine(const std::filesystem::path& root, const std::string& text) {
  change_json_object(root, "clipboard.json", [&](json& c) {
    auto units = utf8_to_utf16(text);
    units.push_back(0);
    store_clipboard_units(c, units);
  });
}

void hold_clipboard_for(const std::filesystem::path& root, uint32_t pid, int64_t hold_ms) {
  change_json_object(root, "clipboard.json", [&](json& c) {
    c["holder"] = {{"pid", pid}, {"thread", pid}, {"until", machine_now_ms() + hold_ms}};
  });
}

SimClipboard::SimClipboard(std::filesystem::path root)
    : root_(root), file_(root / "clipboard.json") {}

uint32_t SimClipboard::sequence() {
  return file_.get().value("sequence", 0u);
}

bool SimClipboard::has_text() {
  const auto c = file_.get();
  return c.contains("text") || c.contains("raw");
}

Outcome<std::unique_ptr<ClipboardSession>> SimClipboard::open() {
  if (auto fault = take_fault(root_, "clipboard.open"))
    return sys_error(fault->error.value_or(win::kAccessDenied), "Access is denied.");
  bool opened = false;
  change_json_object(root_, "clipboard.json", [&](json& c) {
    const int64_t now = machine_now_ms();
    if (held_by_other(c, now))
      return;
    c["holder"] = {{"pid", static_cast<uint32_t>(::getpid())},
                   {"thread", static_cast<uint32_t>(::gettid())},
                   {"until", now + kOpenHolds}};
    opened = true;
  });
  if (!opened)
    return sys_error(win::kAccessDenied, "Access is denied.");
  return std::unique_ptr<ClipboardSession>(new SimClipboardSession(root_));
}

}  // namespace kestrovan::platform::sim
