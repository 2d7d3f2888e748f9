#include "ui/tray_lines.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "core/utf8.h"
#include "hub/hub_address.h"
#include "ui/setup_pages.h"
#include "ui/text_helpers.h"

namespace kestrovan::ui {
namespace {

constexpr Bilingual kSuspendedLine{
    "This account has been suspended. Please uninstall this program. (Settings → Apps → "
    "Kestrovan)",
    "이 계정은 중지되었습니다. 이 프로그램을 지우세요. (설정 → 앱에서 Kestrovan 제거)"};
constexpr Bilingual kSuspendedTip{"Account suspended", "계정 중지됨"};
constexpr Bilingual kPairedTo{"Paired to", "연결된 계정"};
constexpr Bilingual kSessionLine{"Kestrovan: {}'s phone is using this PC",
                                 "Kestrovan: {}의 휴대폰이 이 PC를 사용하고 있습니다"};
constexpr Bilingual kRefusedLine{"The server refused this PC", "서버가 이 PC를 거절함"};
constexpr Bilingual kLinkUp{"Connected to the server", "서버에 연결됨"};
constexpr Bilingual kLinkLost{"Server connection lost — reconnecting",
                              "서버 연결 끊김 — 다시 연결 중"};
constexpr Bilingual kPaths[] = {{"Direct (UDP)", "직접 연결 (UDP)"},
                                {"Through the server (UDP)", "중계 (UDP)"},
                                {"Through the server (TCP fallback)", "중계 (TCP 우회)"}};
constexpr Bilingual kUdpBlockedPart{"UDP blocked — check security software/firewall",
                                    "UDP 막힘 — 보안 프로그램/방화벽 확인"};
constexpr Bilingual kUpToDate{"Up to date", "최신 버전"};
constexpr Bilingual kUpdateOffered{"Kestrovan {} · Version {} available",
                                   "Kestrovan {} · 새 버전 {} 있음"};
constexpr Bilingual kPinItems[] = {{"Set PIN…", "PIN 정하기…"},
                                   {"Change PIN…", "PIN 바꾸기…"},
                                   {"Forget remembered phones…", "기억된 폰 지우기…"},
                                   {"Turn off PIN…", "PIN 끄기…"}};
constexpr int kPinCommands[] = {4, 5, 11, 6};  // by PinAction
constexpr size_t kTooltipUnits = 128;          // the tooltip field with its terminator
constexpr size_t kCutUnits = 126;

// The UTF-16 units of the character at `pos`, and its length in bytes; a byte that starts no
// well-formed sequence is the one unit of U+FFFD.
std::pair<size_t, size_t> units_at(std::string_view text, size_t pos) {
  const auto c = decode_utf8(text, pos);
  if (!c)
    return {1, 1};
  return {c->code > 0xFFFF ? 2 : 1, c->length};
}

}  // namespace

TrayStatus tray_account_lines(std::string_view label,
                              const hub::AccountStatus& account,
                              const std::optional<std::string>& server,
                              const std::optional<std::string>& viewer,
                              UiLang lang) {
  TrayStatus status;
  const std::string first = label.empty() ? "Kestrovan" : fmt::format("Kestrovan — {}", label);
  status.menu_lines.push_back(first);
  std::vector<std::string> tip{first};
  if (account.suspended) {
    status.menu_lines.push_back(text_of(kSuspendedLine, lang));
    tip = {"Kestrovan", text_of(kSuspendedTip, lang)};
  }
  if (account.owner) {
    const std::string_view host = server ? server_host_text(*server) : std::string_view();
    const std::string plain = fmt::format("{}: {}", kPairedTo.in(lang), *account.owner);
    status.menu_lines.push_back(host.empty() ? plain : fmt::format("{} ({})", plain, host));
    tip.push_back(plain);
  }
  if (viewer) {
    tip.push_back(session_line(*viewer, lang));
    status.in_session = true;
  }
  status.tooltip = fit_tooltip(fmt::format("{}", fmt::join(tip, "\n")));
  return status;
}

void connection_state_line(TrayStatus& status,
                           const hub::LinkFlags& link,
                           hub::ServerProblem refused,
                           const hub::AccountStatus& account,
                           UiLang lang) {
  if (account.suspended || link.link == hub::LinkState::NeverConnected)
    return;
  const bool up = link.link == hub::LinkState::Up;
  std::string line;
  if (refused == hub::ServerProblem::Refused && !up) {
    line = text_of(kRefusedLine, lang);
  } else {
    std::vector<std::string_view> parts{up ? kLinkUp.in(lang) : kLinkLost.in(lang)};
    if (up && link.path && *link.path < std::size(kPaths))
      parts.push_back(kPaths[*link.path].in(lang));
    if (link.udp_blocked)
      parts.push_back(kUdpBlockedPart.in(lang));
    line = fmt::format("{}", fmt::join(parts, " · "));
  }
  status.menu_lines.insert(status.menu_lines.begin(), line);
  status.tooltip = fit_tooltip(fmt::format("{}\n{}", line, status.tooltip));
}

size_t utf16_units(std::string_view text) {
  size_t units = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto [n, length] = units_at(text, pos);
    units += n;
    pos += length;
  }
  return units;
}

std::string fit_tooltip(std::string_view text) {
  if (utf16_units(text) < kTooltipUnits)
    return std::string(text);
  size_t units = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto [n, length] = units_at(text, pos);
    if (units + n > kCutUnits)
      break;
    units += n;
    pos += length;
  }
  return fmt::format("{}…", text.substr(0, pos));
}

std::string version_menu_line(std::string_view version,
                              const hub::UpdateNotice& update,
                              UiLang lang) {
  switch (update.kind) {
    case hub::UpdateNotice::Kind::NoOffer:
      return fmt::format("Kestrovan {} · {}", version, kUpToDate.in(lang));
    case hub::UpdateNotice::Kind::Offer:
      return fmt::format(fmt::runtime(kUpdateOffered.in(lang)), version, update.version);
    case hub::UpdateNotice::Kind::NotHeardOrNotUpdatable:
      break;
  }
  return fmt::format("Kestrovan {}", version);
}

std::string session_line(std::string_view viewer, UiLang lang) {
  return fmt::format(fmt::runtime(kSessionLine.in(lang)), viewer);
}

std::vector<PinAction> pin_menu_actions(const pin::PinStatus& status) {
  if (!status.set) {
    if (status.unreadable)
      return {PinAction::Set, PinAction::Off};
    return {PinAction::Set};
  }
  std::vector<PinAction> actions{PinAction::Change};
  if (status.remembered_phones > 0)
    actions.push_back(PinAction::Forget);
  actions.push_back(PinAction::Off);
  return actions;
}

std::vector<std::pair<int, std::string>> pin_menu_items(const std::vector<PinAction>& actions,
                                                        UiLang lang) {
  std::vector<std::pair<int, std::string>> items;
  for (const PinAction action : actions) {
    const size_t index = static_cast<size_t>(action) % std::size(kPinItems);
    items.emplace_back(kPinCommands[index], text_of(kPinItems[index], lang));
  }
  return items;
}

std::vector<StatusLineSlot> status_line_order(size_t count, bool has_extra) {
  std::vector<StatusLineSlot> slots;
  for (size_t i = 0; i < count; ++i)
    slots.push_back(StatusLineSlot::of_line(i));
  if (has_extra)
    slots.insert(slots.begin() + (count == 0 ? 0 : 1), StatusLineSlot::extra());
  return slots;
}

std::optional<std::string> changed_text(std::optional<std::string>& last,
                                        const std::optional<std::string>& next) {
  if (!next || (last && *last == *next))
    return std::nullopt;
  last = next;
  return next;
}

std::string printable_or_default(const std::optional<std::string>& text,
                                 std::string_view fallback) {
  if (!text)
    return std::string(fallback);
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty())
    return std::string(fallback);
  size_t characters = 0;
  for (size_t pos = 0; pos < trimmed.size(); ++characters) {
    const auto c = decode_utf8(trimmed, pos);
    if (!c || is_control_char(c->code) || characters >= 254)
      return std::string(fallback);
    pos += c->length;
  }
  return std::string(trimmed);
}

std::string_view cert_error_text(hub::CertificateProblem kind, UiLang lang) {
  return hub::certificate_status_text(kind, lang);
}

std::string_view cert_error_text(hub::CertificateProblem kind) {
  return cert_error_text(kind, core::ui_lang());
}

}  // namespace kestrovan::ui
