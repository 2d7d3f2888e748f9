#include "hub/sign_out.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "hub/http_client.h"
#include "hub/pairing_helpers.h"
#include "hub/pairing_status.h"
#include "platform/files.h"
#include "platform/services.h"
#include "state/config_paths.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "kestrovan_streamer::sign_out";
constexpr auto kTimeLimit = 10s;

// RFC 3986 section 2.3: unreserved characters go as they are, everything else percent-encoded.
std::string query_value(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

SignOutOutcome failed(std::string text, std::string_view why) {
  KLOG_WARN(kTarget, "could not have the server take this PC off its account: " + text,
            {"why", why});
  return {SignOutOutcome::Kind::Failed, std::move(text)};
}

}  // namespace

SignOutOutcome sign_out_remote(std::string_view server,
                               const std::string& token,
                               std::string_view why) {
  if (!state::is_storable_token(token))
    return failed("this PC's token is not one", why);
  HttpRequest request;
  request.method = "DELETE";
  request.url = without_trailing_slashes(server) + "/api/streamers/self?why=" + query_value(why);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.time_limit = kTimeLimit;
  auto sent = http_send(request);
  if (!sent)
    return failed(sent.error().error.joined(), why);
  if (sent->status >= 200 && sent->status <= 299) {
    KLOG_INFO(kTarget, "the server took this PC off its account", {"why", why});
    return {SignOutOutcome::Kind::Removed, {}};
  }
  if (sent->status == 401) {
    KLOG_INFO(kTarget, "the server no longer knows this PC: nothing to remove there", {"why", why});
    return {SignOutOutcome::Kind::Unknown, {}};
  }
  return failed("the server answered " + http_status_text(sent->status), why);
}

int sign_out_local(const std::filesystem::path& streamer_json, std::string_view how) {
  auto& files = platform::files();
  const auto direct = state::pin_folder(streamer_json);
  const std::filesystem::path list[] = {
      state::pairing_now_path(streamer_json), state::managed_json_path(streamer_json),
      direct / "pin_phones.json", direct / "pin_attempts.json", streamer_json};
  int removed = 0;
  for (const auto& path : list) {
    auto gone = files.remove(path);
    if (gone) {
      ++removed;
    } else if (gone.error().code != platform::win::kFileNotFound &&
               gone.error().code != platform::win::kPathNotFound) {
      throw Error(gone.error().text).with_context("removing " + path.string());
    }
  }
  if (auto facts = files.facts(direct); facts && facts->exists && facts->is_directory) {
    std::string by(how);
    for (char& c : by)
      if (c == ' ')
        c = '_';
    pairing_status().audit(direct, "pc_signed_out", fmt::format("by={} files={}", by, removed));
  }
  KLOG_INFO(kTarget, "this PC forgot its account: it pairs again", {"how", how},
            {"files", removed});
  return removed;
}

}  // namespace kestrovan::hub
