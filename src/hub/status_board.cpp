#include "hub/status_board.h"

#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "core/texts.h"
#include "platform/services.h"
#include "state/pairing_now.h"

namespace kestrovan::hub {

namespace {

constexpr core::texts::Bilingual kReady{"Ready", "대기 중"};

// A pairing code further ahead than this is taken to have a wrong clock behind it and is cut
// back to kPairingCodeLifetime from now.
constexpr int64_t kPairingExpiryLimitSecs = 661;
constexpr int64_t kPairingCodeLifetimeSecs = 600;
// The setup window still shows a code this long after its expiry before it calls it expired.
constexpr int64_t kPairingExpiredGraceSecs = 60;

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

state::PairingNowRecord to_record(const std::variant<PairingCode, PairingPaired>& pairing,
                                  int64_t written_at) {
  state::PairingNowRecord record;
  record.written_at = written_at;
  if (const auto* code = std::get_if<PairingCode>(&pairing)) {
    record.now = state::NowCode{code->code, code->expires_at};
  } else {
    record.now = state::NowPaired{std::get<PairingPaired>(pairing).owner};
  }
  return record;
}

}  // namespace

std::string_view ready_label(core::UiLang lang) {
  return kReady.in(lang);
}

int64_t now_unix_secs() {
  using namespace std::chrono;
  const int64_t secs =
      duration_cast<seconds>(platform::clock().system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

void StatusBoard::set_listener(Listener listener) {
  std::lock_guard guard(mutex_);
  if (!listener_)
    listener_ = std::move(listener);
}

void StatusBoard::set_banner_hook(BannerHook hook) {
  std::lock_guard guard(mutex_);
  if (!banner_)
    banner_ = std::move(hook);
}

void StatusBoard::init(std::filesystem::path pairing_now_path) {
  std::lock_guard guard(mutex_);
  if (!pairing_now_path_)
    pairing_now_path_ = std::move(pairing_now_path);
}

// Both hooks are set once and never replaced, so a copy taken under the mutex stays valid.
bool StatusBoard::has_listener() const {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(listener_);
}

void StatusBoard::notify() {
  Listener listener;
  {
    std::lock_guard guard(mutex_);
    listener = listener_;
  }
  if (listener)
    listener();
}

void StatusBoard::show_banner(const std::optional<std::string>& viewer) {
  BannerHook banner;
  {
    std::lock_guard guard(mutex_);
    banner = banner_;
  }
  if (banner)
    banner(viewer);
}

void StatusBoard::set_label(std::string label, std::optional<std::string> detail) {
  {
    std::lock_guard guard(mutex_);
    label_ = std::move(label);
    detail_ = std::move(detail);
  }
  notify();
}

void StatusBoard::set_link_up(bool up) {
  bool call = false;
  {
    std::lock_guard guard(mutex_);
    const LinkState before = link_;
    if (up) {
      problem_ = ServerProblem::None;
      down_since_.reset();
      link_ = LinkState::Up;
      call = before != LinkState::Up;
    } else {
      if (problem_ == ServerProblem::Certificate)
        problem_ = ServerProblem::None;
      // A second "down" keeps the first instant, so the light's 60 s count from the first.
      if (before != LinkState::Down || !down_since_)
        down_since_ = platform::clock().steady_now();
      link_ = LinkState::Down;
      const bool had_path = path_.has_value();
      path_.reset();
      call = before != LinkState::Down || had_path;
    }
  }
  if (call)
    notify();
}

void StatusBoard::set_refused(ServerProblem problem) {
  bool changed;
  {
    std::lock_guard guard(mutex_);
    changed = problem_ != problem;
    problem_ = problem;
  }
  if (changed)
    notify();
}

void StatusBoard::set_account(std::optional<std::string> owner, bool suspended) {
  {
    std::lock_guard guard(mutex_);
    if (account_owner_ == owner && suspended_ == suspended)
      return;
    account_owner_ = std::move(owner);
    suspended_ = suspended;
  }
  notify();
}

void StatusBoard::set_udp_verdict(SecurityFindings findings) {
  {
    std::lock_guard guard(mutex_);
    udp_findings_ = std::move(findings);
    udp_blocked_ = true;
  }
  notify();
}

void StatusBoard::set_udp_blocked(bool blocked) {
  bool changed;
  {
    std::lock_guard guard(mutex_);
    if (!blocked)
      udp_findings_.reset();
    changed = udp_blocked_ != blocked;
    udp_blocked_ = blocked;
  }
  if (changed)
    notify();
}

void StatusBoard::set_session(const protocol::Uuid& session_id, std::string viewer) {
  {
    std::lock_guard guard(mutex_);
    session_id_ = session_id;
    viewer_ = viewer;
  }
  show_banner(viewer);
  notify();
}

void StatusBoard::clear_session(const protocol::Uuid& session_id) {
  {
    std::lock_guard guard(mutex_);
    if (!viewer_ || session_id_ != session_id)
      return;
    viewer_.reset();
  }
  show_banner(std::nullopt);
  notify();
}

void StatusBoard::session_ended(const protocol::Uuid& session_id, core::UiLang lang) {
  {
    std::lock_guard guard(mutex_);
    if (viewer_ && session_id_ != session_id)
      return;  // a newer session is shown
    label_ = std::string(ready_label(lang));
    detail_.reset();
  }
  notify();
}

void StatusBoard::set_path(std::optional<uint8_t> path) {
  bool changed;
  {
    std::lock_guard guard(mutex_);
    changed = path_ != path;
    path_ = path;
  }
  if (changed)
    notify();
}

void StatusBoard::show_pairing_code(std::string_view code,
                                    int64_t expires_at,
                                    std::string label,
                                    std::optional<std::string> detail) {
  const int64_t now = now_unix_secs();
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9')
      digits.push_back(c);
  }
  if (saturating_sub(expires_at, now) >= kPairingExpiryLimitSecs)
    expires_at = now + kPairingCodeLifetimeSecs;
  write_pairing_now(PairingCode{std::move(digits), expires_at});
  set_label(std::move(label), std::move(detail));
}

void StatusBoard::write_pairing_now(std::variant<PairingCode, PairingPaired> pairing) {
  const int64_t written_at = now_unix_secs();
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard guard(mutex_);
    std::visit([this](const auto& p) { pairing_ = p; }, pairing);
    written_at_ = written_at;
    path = pairing_now_path_;
  }
  if (!path)
    return;
  try {
    state::write_pairing_now_file(*path, to_record(pairing, written_at));
  } catch (const Error& e) {
    KLOG_WARN(kStatusTarget, "setup's window will not show the pairing state: " + e.joined());
  }
}

std::string StatusBoard::label() const {
  std::lock_guard guard(mutex_);
  return label_;
}

std::optional<std::string> StatusBoard::session_detail() const {
  std::lock_guard guard(mutex_);
  return detail_;
}

std::optional<std::string> StatusBoard::viewer() const {
  std::lock_guard guard(mutex_);
  return viewer_;
}

AccountStatus StatusBoard::account() const {
  std::lock_guard guard(mutex_);
  return {account_owner_, suspended_};
}

std::optional<SecurityFindings> StatusBoard::udp_verdict() const {
  std::lock_guard guard(mutex_);
  return udp_findings_;
}

PairingStatus StatusBoard::pairing_state() const {
  std::lock_guard guard(mutex_);
  return {pairing_, written_at_};
}

ServerProblem StatusBoard::refused() const {
  std::lock_guard guard(mutex_);
  return problem_;
}

LinkFlags StatusBoard::link_flags() const {
  std::lock_guard guard(mutex_);
  return {udp_blocked_, link_, path_};
}

StatusSnapshot StatusBoard::snapshot() {
  const platform::SteadyTime now = platform::clock().steady_now();
  std::lock_guard guard(mutex_);
  StatusSnapshot s;
  if (link_ != LinkState::Up) {
    if (!down_since_)
      down_since_ = now;
    s.down_for = std::max(std::chrono::nanoseconds(0), now - *down_since_);
  }
  s.udp_blocked = udp_blocked_;
  s.link = link_;
  s.path = path_;
  s.suspended = suspended_;
  s.has_udp_findings = udp_findings_.has_value();
  s.showing_pairing_code = std::holds_alternative<PairingCode>(pairing_);
  s.server_problem = problem_;
  return s;
}

StatusLight StatusBoard::light() {
  return hub::status_light(snapshot());
}

PairingPageInput StatusBoard::pairing_page_input(
    const std::optional<std::string>& console_address) const {
  const PairingStatus status = pairing_state();
  const int64_t now = now_unix_secs();
  PairingPageInput page;
  if (const auto* paired = std::get_if<PairingPaired>(&status.pairing)) {
    if (state::pairing_status_is_valid(state::NowPaired{paired->owner}))
      page.view = *paired;
  } else if (const auto* code = std::get_if<PairingCode>(&status.pairing)) {
    if (state::pairing_status_is_valid(state::NowCode{code->code, code->expires_at})) {
      if (now > saturating_add(code->expires_at, kPairingExpiredGraceSecs)) {
        page.view = PairingViewExpired{};
      } else {
        page.view = PairingViewCode{code->code,
                                    std::max<int64_t>(0, saturating_sub(code->expires_at, now))};
      }
    }
  }
  if (console_address) {
    constexpr std::string_view kDashboard = "/dashboard";
    std::string address = *console_address;
    if (address.size() >= kDashboard.size() &&
        address.compare(address.size() - kDashboard.size(), kDashboard.size(), kDashboard) == 0) {
      address.resize(address.size() - kDashboard.size());
    }
    page.console_address = std::move(address);
  }
  return page;
}

StatusBoard& status_board() {
  static StatusBoard board;
  return board;
}

void status_board_init(std::filesystem::path path) {
  status_board().init(std::move(path));
}
void status_set_listener(StatusBoard::Listener listener) {
  status_board().set_listener(std::move(listener));
}
void status_set_banner_hook(StatusBoard::BannerHook hook) {
  status_board().set_banner_hook(std::move(hook));
}
void status_set_label(std::string label, std::optional<std::string> detail) {
  status_board().set_label(std::move(label), std::move(detail));
}
void status_set_link_up(bool up) {
  status_board().set_link_up(up);
}
void status_set_refused(ServerProblem problem) {
  status_board().set_refused(problem);
}
void status_set_account(std::optional<std::string> owner, bool suspended) {
  status_board().set_account(std::move(owner), suspended);
}
void status_set_udp_verdict(SecurityFindings findings) {
  status_board().set_udp_verdict(std::move(findings));
}
void status_set_udp_blocked(bool blocked) {
  status_board().set_udp_blocked(blocked);
}
void status_set_session(const protocol::Uuid& id, std::string viewer) {
  status_board().set_session(id, std::move(viewer));
}
void status_clear_session(const protocol::Uuid& id) {
  status_board().clear_session(id);
}
void status_session_ended(const protocol::Uuid& id) {
  status_board().session_ended(id, core::ui_lang());
}
void status_set_path(std::optional<uint8_t> path) {
  status_board().set_path(path);
}
void status_show_pairing_code(std::string_view code,
                              int64_t expires_at,
                              std::string label,
                              std::optional<std::string> detail) {
  status_board().show_pairing_code(code, expires_at, std::move(label), std::move(detail));
}
void write_pairing_now(std::variant<PairingCode, PairingPaired> pairing) {
  status_board().write_pairing_now(std::move(pairing));
}
void status_changed() {
  status_board().changed();
}
std::string status_label() {
  return status_board().label();
}
std::optional<std::string> status_session_detail() {
  return status_board().session_detail();
}
std::optional<std::string> status_viewer() {
  return status_board().viewer();
}
AccountStatus status_account() {
  return status_board().account();
}
std::optional<SecurityFindings> status_udp_verdict() {
  return status_board().udp_verdict();
}
PairingStatus status_pairing_state() {
  return status_board().pairing_state();
}
ServerProblem status_refused() {
  return status_board().refused();
}
LinkFlags status_link_flags() {
  return status_board().link_flags();
}
StatusSnapshot status_snapshot() {
  return status_board().snapshot();
}
StatusLight status_light() {
  return status_board().light();
}
PairingPageInput pairing_page_from_status(const std::optional<std::string>& console_address) {
  return status_board().pairing_page_input(console_address);
}

}  // namespace kestrovan::hub
