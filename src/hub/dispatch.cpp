#include "hub/dispatch.h"

#include <thread>

#include <openssl/sha.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "runtime/blocking.h"
#include "runtime/clock_wait.h"
#include "state/base64.h"
#include "state/managed_file.h"

namespace kestrovan::hub {
namespace {

constexpr std::chrono::seconds kPinProofLimit{20};
// How many characters of the hub's error message the log line keeps.
constexpr size_t kServerErrorChars = 1000;

void append_escaped(std::string& out, char32_t code) {
  switch (code) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      out += fmt::format("\\x{:02X}", static_cast<uint32_t>(code));
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (const unsigned char b : digest)
    out += fmt::format("{:02x}", b);
  return out;
}

bool icon_needs_upload(const protocol::RegisteredApp& app, std::string_view png) {
  return !app.icon_sha256 || *app.icon_sha256 != sha256_hex(png);
}

void on_managed(protocol::ManagedConfig config,
                const std::shared_ptr<HubShared>& shared,
                const OutboxSender& outbox) {
  if (config.suspended && !shared->status->account_suspended()) {
    KLOG_WARN(kAgentTarget, "this PC's account is suspended",
              {"owner", config.owner.value_or("none")});
  }
  shared->status->set_account(config.owner, config.suspended);
  try {
    state::save_managed_settings(shared->managed_json, config);
  } catch (const Error& e) {
    KLOG_WARN(kAgentTarget, "could not keep the server's settings on disk: " + e.joined());
  }
  auto apps = config.apps;
  if (shared->owners->apply_managed_config(config)) {
    KLOG_INFO(kAgentTarget, "the server's apps and policy for this PC apply",
              {"apps", apps.size()});
    shared->open_windows_changed.notify_all();
  }
  // The icons are made off the connection's task, on a thread that only the process's end waits
  // for.
  try {
    runtime::start_process_thread([apps = std::move(apps), owners = shared->owners, outbox] {
      upload_app_icons(apps, *owners, outbox);
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kAgentTarget, fmt::format("could not start the icon uploads: {}", e.what()));
  }
}

}  // namespace

std::string server_error_line(std::string_view message) {
  std::string line = "server error: ";
  size_t pos = 0;
  for (size_t chars = 0; pos < message.size() && chars < kServerErrorChars; ++chars) {
    const auto cp = decode_utf8(message, pos);
    if (!cp) {
      append_escaped(line, static_cast<unsigned char>(message[pos]));
      ++pos;
      continue;
    }
    if (cp->code < 0x20 || cp->code == 0x7F)
      append_escaped(line, cp->code);
    else
      line.append(message.substr(pos, cp->length));
    pos += cp->length;
  }
  if (pos < message.size())
    line += fmt::format(" \u2026 ({} bytes)", message.size());
  return line;
}

void upload_app_icons(const std::vector<protocol::RegisteredApp>& apps,
                      HubOwners& owners,
                      const OutboxSender& outbox) {
  for (const auto& app : apps) {
    const auto png = owners.app_icon_png(app);
    if (!png || !icon_needs_upload(app, *png))
      continue;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(png->data()),
                                         png->size());
    (void)outbox.send(protocol::to_server::AppIcon{app.id, state::base64_encode(bytes)});
  }
}

void hub_dispatch_message(protocol::ServerToStreamer message,
                          const std::shared_ptr<HubShared>& shared,
                          const OutboxSender& outbox,
                          const std::string& server) {
  namespace m = protocol::to_streamer;
  auto& owners = *shared->owners;
  std::visit(
      [&](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, m::SessionRequest>) {
          owners.admit_session_with_pin(outbox, std::move(v));
        } else if constexpr (std::is_same_v<T, m::Signal>) {
          owners.handle_pin_signal(std::move(v.payload), v.session_id);
        } else if constexpr (std::is_same_v<T, m::SessionEnded>) {
          owners.end_pin_wait_by_server(v.session_id, v.reason);
        } else if constexpr (std::is_same_v<T, m::Error>) {
          KLOG_WARN(kAgentTarget, server_error_line(v.message));
        } else if constexpr (std::is_same_v<T, m::Managed>) {
          on_managed(std::move(v.config), shared, outbox);
        } else if constexpr (std::is_same_v<T, m::Update>) {
          KLOG_INFO(kAgentTarget, "the user asked for an update");
          owners.start_update(v.sha256, server);
        } else if constexpr (std::is_same_v<T, m::NewToken>) {
          // The connection handles new tokens itself.
        } else if constexpr (std::is_same_v<T, m::ListInstalledApps>) {
          owners.list_installed_apps(v.request, v.refresh, outbox);
        } else if constexpr (std::is_same_v<T, m::UpdateOffer>) {
          owners.update_offer_received(v.update, server);
        }
      },
      static_cast<protocol::to_streamer::Variant&>(message));
}

namespace {
boost::asio::awaitable<void> pin_proof_wait(std::weak_ptr<HubShared> shared,
                                            platform::Clock* clock,
                                            platform::SteadyTime deadline,
                                            protocol::Uuid session_id,
                                            std::function<bool()> aborted) {
  if (!clock)
    co_return;
  auto sleeping = runtime::sleep_until(*clock, deadline, std::move(aborted));
  if (!co_await std::move(sleeping))
    co_return;
  if (auto strong = shared.lock())
    strong->owners->pin_gate_require_proof(session_id);
}
}  // namespace

// Not a coroutine itself: the 20 s count from the call (when the gate starts the wait), not from
// when the executor first runs the wait.
boost::asio::awaitable<void> pin_proof_deadline(std::weak_ptr<HubShared> shared,
                                                protocol::Uuid session_id,
                                                std::function<bool()> aborted) {
  platform::Clock* clock = nullptr;
  if (auto strong = shared.lock())
    clock = strong->clock;
  const platform::SteadyTime deadline =
      clock ? clock->steady_now() + kPinProofLimit : platform::SteadyTime();
  return pin_proof_wait(std::move(shared), clock, deadline, session_id, std::move(aborted));
}

}  // namespace kestrovan::hub
