#include "hub/connect_loop.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "base/error.h"
#include "base/log.h"
#include "core/cli.h"
#include "core/program_file.h"
#include "core/texts.h"
#include "core/ui_lang.h"
#include "hub/connection.h"
#include "hub/dispatch.h"
#include "hub/goodbye.h"
#include "hub/hub_address.h"
#include "hub/hub_socket.h"
#include "hub/pairing_helpers.h"
#include "hub/update_offer.h"
#include "hub/update_replace.h"
#include "protocol/http_bodies.h"
#include "runtime/blocking.h"
#include "runtime/clock_wait.h"
#include "runtime/retry_schedule.h"

namespace kestrovan::hub {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeLimit = 15s;
// 1 s doubling to 30 s, each wait drawn from [d/2, 3d/2).
constexpr runtime::RetrySchedule kHubBackoff{
    .start = 1s,
    .factor = 2,
    .cap = 30s,
    .jitter = runtime::RetrySchedule::Jitter::kHalfToThreeHalves};
constexpr auto kBackoffStart = kHubBackoff.start;
constexpr uint64_t kSuspendedRetryDefault = 3600;

double unit_fraction() {
  // 53 bits: every double in [0, 1) that a uniform draw can give.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d, double x) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * x));
}

std::string say(std::string_view english, std::string_view korean) {
  return std::string(core::texts::Bilingual{english, korean}.in(core::ui_lang()));
}

std::string label_for(const std::optional<CertificateProblem>& problem) {
  if (!problem)
    return say("Connecting to the server", "서버에 연결하는 중");
  return std::string(certificate_status_text(*problem, core::ui_lang()));
}

std::optional<std::string> program_file_sha256() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in)
    return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount()));
    if (in.eof())
      break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  if (in.bad())
    return std::nullopt;
  std::string out;
  for (unsigned i = 0; i < n; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::chrono::nanoseconds hub_reconnect_jitter(std::chrono::nanoseconds d) {
  return kHubBackoff.jittered(d, unit_fraction());
}

std::chrono::nanoseconds hub_reconnect_soon() {
  return 1s + scaled(9s, unit_fraction());
}

uint64_t suspended_retry_secs_from(const char* value) {
  if (!value)
    return kSuspendedRetryDefault;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return kSuspendedRetryDefault;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return kSuspendedRetryDefault;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10)
      return kSuspendedRetryDefault;
    n = n * 10 + digit;
  }
  return n;
}

uint64_t suspended_retry_secs() {
  return suspended_retry_secs_from(std::getenv("KESTROVAN_TEST_SUSPENDED_RETRY_SECS"));
}

std::chrono::nanoseconds backoff_doubled(std::chrono::nanoseconds backoff) {
  return kHubBackoff.grown(backoff);
}

std::string hub_token_refused(HubStatus& status, const std::optional<std::string>& error_text) {
  status.set_label(say("The server refused this PC — use 'Pair again with a new code…' in the tray",
                       "서버가 이 PC를 거절함 — 트레이의 '새 코드로 다시 연결…'"));
  status.set_refused(LinkRefusal::Refused);
  const std::string message =
      error_text ? "the server rejected this streamer's token (" + *error_text + ")"
                 : std::string("the server rejected this streamer's token; enroll again");
  KLOG_ERROR(kAgentTarget, message);
  return message;
}

protocol::to_server::About about_facts() {
  protocol::to_server::About about;
  about.version = marked_program_version();
  about.program_sha256 = program_file_sha256();
  about.updatable = core::is_machine_installed_agent() ||
                    (!protected_state_active() && core::is_user_installed_agent());
  about.rotates_token = about.lists_installed_apps = about.relays_over_tcp = about.hears_updates =
      true;
  return about;
}

namespace {

// What the connect loop's steps share, in the loop's coroutine frame.
struct ConnectLoop {
  state::StreamerConfig config;
  std::filesystem::path config_path;
  std::shared_ptr<HubShared> shared;
  platform::Clock& clock;
  HubStatus& status;
  std::shared_ptr<TlsClientConfig> tls;
  protocol::to_server::About about;
  std::chrono::nanoseconds backoff = kBackoffStart;
  std::optional<CertificateProblem> certificate;
};

asio::awaitable<void> wait_and_double(ConnectLoop& loop) {
  co_await runtime::sleep_for(loop.clock, hub_reconnect_jitter(loop.backoff));
  loop.backoff = backoff_doubled(loop.backoff);
}

// A goodbye said before this cycle holds the next connection off; false when it was a quit.
asio::awaitable<bool> hold_off_after_goodbye(ConnectLoop& loop) {
  const auto reason = goodbye_reason();
  if (!reason)
    co_return true;
  if (*reason == "quit")
    co_return false;
  std::string why = *reason;
  co_await goodbye_hold_off(std::move(why), loop.clock);
  goodbye_clear();
  loop.backoff = kBackoffStart;
  co_return true;
}

// A refused token ends the run mode, unless the tray listens: it pairs again and restarts the
// process, and this waits for that.
asio::awaitable<void> handle_token_refused(ConnectLoop& loop, const ConnectFailure& failure) {
  const auto body = protocol::parse_optional_json(
      failure.body.empty() ? std::nullopt : std::optional<std::string_view>(failure.body));
  const std::string message =
      hub_token_refused(loop.status, body ? std::optional<std::string>(body->error) : std::nullopt);
  if (!loop.status.has_listener())
    throw Error(message);
  for (;;)
    co_await runtime::sleep_for(loop.clock, std::chrono::hours(24));
}

// A failed attempt: logged and shown for what it was, then the next one after the back-off.
asio::awaitable<void> report_connect_failure(ConnectLoop& loop, const ConnectFailure& failure) {
  HubStatus& status = loop.status;
  if (failure.kind == ConnectFailure::Kind::Timeout) {
    KLOG_WARN(kAgentTarget, fmt::format("cannot connect: no answer from the server in {}s",
                                        kHandshakeLimit.count()));
  } else if (failure.kind == ConnectFailure::Kind::Http && failure.status == 429) {
    const std::string message = server_refusal_from_response(429u, failure.body)
                                    .value_or("the server is refusing too many requests");
    KLOG_WARN(kAgentTarget, "cannot connect: " + message);
    loop.certificate.reset();
    status.set_link_up(false);
  } else if (failure.kind == ConnectFailure::Kind::Http && failure.status == 401) {
    co_await handle_token_refused(loop, failure);
  } else {
    const std::string text =
        failure.kind == ConnectFailure::Kind::Http
            ? fmt::format("the server answered the upgrade with HTTP {}", failure.status)
            : failure.text;
    if (!failure.certificate) {
      KLOG_WARN(kAgentTarget, "cannot connect: " + text);
      loop.certificate.reset();
      status.set_link_up(false);
    } else {
      KLOG_WARN(kAgentTarget, fmt::format("cannot connect: {} ({})",
                                          certificate_problem_text(*failure.certificate), text));
      status.set_label(label_for(failure.certificate));
      status.set_refused(LinkRefusal::CertificateProblem);
      loop.certificate = failure.certificate;
    }
  }
  co_await wait_and_double(loop);
}

// The connection on an open socket, until it ends: how it ended, nothing when it was lost.
asio::awaitable<std::optional<ConnectionEnd>> run_connection(ConnectLoop& loop,
                                                             std::shared_ptr<HubSocket> socket) {
  loop.certificate.reset();
  KLOG_INFO(kAgentTarget, fmt::format("connected as {} ({})", loop.config.name,
                                      loop.config.streamer_id.to_string()));
  loop.status.set_label(say("Ready", "대기 중"));
  loop.status.set_link_up(true);
  loop.backoff = kBackoffStart;
  std::optional<ConnectionEnd> end;
  try {
    end = co_await hub_connection(socket, loop.about, loop.config, loop.config_path, loop.shared);
  } catch (const Error& e) {
    KLOG_WARN(kAgentTarget, "connection lost: " + e.joined());
  }
  co_return end;
}

// After the connection: at once for a new PIN, an hour's wait for a suspended account, and a
// short wait after a loss.
asio::awaitable<void> wait_after_connection(ConnectLoop& loop, std::optional<ConnectionEnd> end) {
  HubStatus& status = loop.status;
  if (end == ConnectionEnd::PinChanged) {
    KLOG_INFO(kAgentTarget, "connecting again, to tell the server of the new PIN");
    co_return;
  }
  if (end == ConnectionEnd::Suspended) {
    const auto wait = hub_reconnect_jitter(std::chrono::seconds(suspended_retry_secs()));
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    KLOG_WARN(
        kAgentTarget,
        fmt::format("this PC's account is suspended: looking again in {} minutes", whole / 60));
    status.set_label(say("Account suspended", "계정 중지됨"));
    status.set_link_up(false);
    co_await runtime::sleep_for(loop.clock, wait);
    loop.backoff = kBackoffStart;
    co_return;
  }
  const bool leaving = goodbye_reason().has_value();
  if (end) {
    if (leaving) {
      KLOG_INFO(kAgentTarget, "left the server");
    } else {
      KLOG_WARN(kAgentTarget, "server closed the connection");
    }
  }
  status.set_label(say("Lost the server — connecting again", "서버와 끊김 — 다시 연결하는 중"));
  status.set_link_up(false);
  co_await runtime::sleep_for(loop.clock,
                              leaving ? hub_reconnect_jitter(loop.backoff) : hub_reconnect_soon());
  loop.backoff = backoff_doubled(loop.backoff);
}

}  // namespace

asio::awaitable<void> hub_connect_loop(state::StreamerConfig config,
                                       std::filesystem::path config_path,
                                       std::shared_ptr<HubShared> shared) {
  (void)hub_ws_url(config);
  ConnectLoop loop{std::move(config), std::move(config_path), shared, *shared->clock,
                   *shared->status};
  loop.tls = trusted_root_store();
  loop.about = co_await runtime::run_blocking([] { return about_facts(); });
  for (;;) {
    if (!co_await hold_off_after_goodbye(loop))
      co_return;
    const WsAddress address = hub_ws_url(loop.config);
    KLOG_INFO(kAgentTarget, "connecting to " + loop.config.server);
    loop.status.set_label(label_for(loop.certificate));
    ConnectResult result = co_await open_hub_socket(address, loop.tls, loop.clock, kHandshakeLimit);
    if (auto* failure = std::get_if<ConnectFailure>(&result)) {
      co_await report_connect_failure(loop, *failure);
      continue;
    }
    std::shared_ptr<HubSocket> socket = std::move(std::get<std::unique_ptr<HubSocket>>(result));
    const std::optional<ConnectionEnd> end = co_await run_connection(loop, socket);
    socket.reset();
    co_await wait_after_connection(loop, end);
  }
}

}  // namespace kestrovan::hub
