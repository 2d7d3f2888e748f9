#include "hub/pairing.h"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "hub/http_client.h"
#include "hub/pairing_console.h"
#include "hub/pairing_helpers.h"
#include "hub/pairing_status.h"
#include "platform/services.h"
#include "protocol/http_bodies.h"
#include "runtime/retry_schedule.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;
namespace pr = protocol::pairing_result;

constexpr char kTarget[] = "kestrovan_streamer::config";
constexpr auto kPollInterval = 2s;
// 1, 2, 4, 8, 16, then 30 seconds.
constexpr runtime::RetrySchedule kPairingRetry{.start = 1s, .factor = 2, .cap = 30s};
// A paired answer for an owner nobody agreed to is asked about with this budget.
constexpr auto kPairedQuestionBudget = 300s;
constexpr auto kRemovalTimeLimit = 10s;
// Polls that keep failing are retried until this long after the code's expiry.
constexpr int64_t kPollGraceSecs = 3600;

enum class Class { Final, Retry, Gone };

struct Failure {
  Class kind;
  Error error;
};

template <class T>
using Outcome = std::variant<T, Failure>;

int64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        platform::clock().system_now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : secs;
}

// Sends one POST of the flow and reads its answer by the outcome rules.
template <class T>
Outcome<T> post(const std::string& url,
                std::string body,
                protocol::json::ReadResult<T> (*read)(std::string_view),
                std::chrono::milliseconds time_limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.content_type = "application/json";
  request.body = std::move(body);
  request.time_limit = time_limit;
  auto sent = http_send(request);
  if (!sent) {
    HttpFailure failure = std::move(sent).take_error();
    Error error = std::move(failure.error);
    error.with_context(std::string(certificate_problem_text(failure.certificate)));
    return Failure{failure.certificate ? Class::Final : Class::Retry, std::move(error)};
  }
  const HttpResponse& answer = *sent;
  if (answer.status == 410)
    return Failure{Class::Gone, Error("410 Gone")};
  if (answer.status >= 200 && answer.status <= 299) {
    auto record = read(answer.body);
    if (!record) {
      return Failure{Class::Retry,
                     Error(record.error().message).with_context("reading the server's answer")};
    }
    return std::move(record).value();
  }
  const bool final_refusal = answer.status >= 400 && answer.status <= 499 && answer.status != 429;
  return Failure{final_refusal ? Class::Final : Class::Retry,
                 Error(refusal_text("the server refused", answer.status, answer.body))};
}

// Takes a PC off the account it was not to join, as far as one short request can.
void remove_unwanted_pairing(const ServerBase& base, const std::string& token) {
  if (!state::is_storable_token(token)) {
    KLOG_WARN(kTarget,
              "could not take this PC off the account it was not to go to: the "
              "server's new token is not one");
    return;
  }
  HttpRequest request;
  request.method = "DELETE";
  request.url = base.join("api/streamers/self");
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.time_limit = kRemovalTimeLimit;
  auto sent = http_send(request);
  if (sent) {
    KLOG_INFO(kTarget, "took this PC off the account it was not to go to",
              {"status", sent->status});
  } else {
    KLOG_WARN(kTarget, "could not take this PC off the account it was not to go to: " +
                           sent.error().error.joined());
  }
}

}  // namespace

std::chrono::seconds PairingRetryDelay::next(const Error& error) {
  const auto now = delay_;
  KLOG_WARN(kTarget, fmt::format("pairing: {}; trying again in {}s", error.joined(), now.count()));
  delay_ = std::chrono::duration_cast<std::chrono::seconds>(kPairingRetry.grown(delay_));
  return now;
}

bool ask_connect_to_account(const std::string& owner,
                            std::chrono::nanoseconds limit,
                            const PairingAsker& asker) {
  bool accept = false;
  try {
    accept = asker && asker(owner, limit);
  } catch (...) {
    accept = false;
  }
  KLOG_INFO(kTarget, fmt::format("asked whether this PC may be connected to {}'s account", owner),
            {"owner", owner}, {"accept", accept});
  return accept;
}

PairingAsker automatic_confirmer(std::string reason) {
  return [reason = std::move(reason)](const std::string& owner, std::chrono::nanoseconds) {
    KLOG_INFO("kestrovan_streamer",
              fmt::format("connecting to {}'s account: confirmed by starting `{}`", owner, reason),
              {"owner", owner});
    return true;
  };
}

state::StreamerConfig pairing_over_http(std::string_view server,
                                        const std::string& name,
                                        const PairingAsker& asker,
                                        PairingOptions options) {
  const ServerBase base = ServerBase::parse(server);
  const std::string start_url = base.join("api/pairing");
  const std::string poll_url = base.join("api/pairing/poll");
  const auto wait = [&](std::chrono::nanoseconds delay) {
    const bool waited =
        options.wait ? options.wait(delay) : platform::clock().sleep_for(delay, options.stop);
    if (!waited || options.stop.stop_requested())
      throw PairingCancelled();
  };
  PairingRetryDelay retry;

  for (;;) {  // getting a code
    if (options.stop.stop_requested())
      throw PairingCancelled();
    auto started = post<protocol::PairingStarted>(
        start_url, protocol::encode_pairing_start({.name = name, .confirms = true}),
        &protocol::de_pairing_started, options.request_time_limit);
    if (auto* failure = std::get_if<Failure>(&started)) {
      if (failure->kind == Class::Final)
        throw std::move(failure->error);
      if (failure->kind == Class::Gone)
        failure->error = Error("the server has no pairing to offer");
      wait(retry.next(failure->error));
      continue;
    }
    const auto code = std::get<protocol::PairingStarted>(std::move(started));
    retry.reset();
    console_pairing_code(code);
    protocol::PairingPoll poll{.code = code.code, .poll_key = code.poll_key, .answer = {}};
    std::optional<std::string> confirmed_owner;

    bool new_code = false;
    while (!new_code) {  // polling
      if (!poll.answer)
        wait(kPollInterval);
      if (options.stop.stop_requested())
        throw PairingCancelled();
      auto result =
          post<protocol::PairingResult>(poll_url, protocol::encode_pairing_poll(poll),
                                        &protocol::de_pairing_result, options.request_time_limit);
      if (auto* failure = std::get_if<Failure>(&result)) {
        switch (failure->kind) {
          case Class::Final:
            throw std::move(failure->error);
          case Class::Gone:
            KLOG_INFO(kTarget, "the pairing code expired; asking for a new one");
            new_code = true;
            break;
          case Class::Retry:
            const int64_t retry_until = code.expires_at > INT64_MAX - kPollGraceSecs
                                            ? INT64_MAX
                                            : code.expires_at + kPollGraceSecs;
            if (unix_now() <= retry_until) {
              wait(retry.next(failure->error));
            } else {
              new_code = true;  // an hour past the expiry: a new code, silently
            }
            break;
        }
        continue;
      }
      poll.answer.reset();  // an answer is sent exactly once
      auto& state = std::get<protocol::PairingResult>(result);
      if (std::holds_alternative<pr::Waiting>(state))
        continue;
      if (auto* confirm = std::get_if<pr::Confirm>(&state)) {
        const int64_t now = unix_now();
        int64_t left = now == 0 ? confirm->answer_by : confirm->answer_by - now;
        if (left < 0)
          left = 0;
        const bool yes = ask_connect_to_account(confirm->owner, std::chrono::seconds(left), asker);
        if (yes)
          confirmed_owner = confirm->owner;
        poll.answer = protocol::PairingAnswer{.claim = confirm->claim, .accept = yes};
        continue;
      }
      auto& paired = std::get<pr::Paired>(state);
      const bool agreed = confirmed_owner && *confirmed_owner == paired.owner;
      if (agreed || ask_connect_to_account(paired.owner, kPairedQuestionBudget, asker)) {
        KLOG_INFO(kTarget, fmt::format("this PC now belongs to {}'s account", paired.owner),
                  {"owner", paired.owner});
        pairing_status().paired(paired.owner);
        return state::StreamerConfig{.server = without_trailing_slashes(server),
                                     .streamer_id = paired.streamer_id,
                                     .token = paired.token,
                                     .name = name};
      }
      remove_unwanted_pairing(base, paired.token);
      new_code = true;
    }
  }
}

}  // namespace kestrovan::hub
