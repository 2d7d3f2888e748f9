#include "rtc/stun_transaction.h"

#include <algorithm>

#include "runtime/retry_schedule.h"

namespace kestrovan::rtc {
namespace {

// Rc sends, the wait after each doubling from the RTO, and Rm x RTO after the last one.
runtime::RetrySchedule retransmissions(const StunRetransmitSettings& s) {
  return {.start = s.initial_rto,
          .factor = 2,
          .count = s.max_attempts,
          .last_wait = s.initial_rto * kFinalWaitFactor};
}

}  // namespace

void StunTransactionSet::start(const StunMessage& request,
                               const SocketAddress&,
                               SteadyTime now,
                               std::deque<Bytes>& out) {
  finish(request.transaction_id());
  Entry e;
  e.id = request.transaction_id();
  e.bytes = request.bytes();
  e.sent = 1;
  e.rto = retransmissions(settings_).wait_after(e.sent);
  e.next = now + e.rto;
  out.push_back(e.bytes);
  entries_.push_back(std::move(e));
}

bool StunTransactionSet::pending(const TransactionId& id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
}

bool StunTransactionSet::finish(const TransactionId& id) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end())
    return false;
  entries_.erase(it);
  return true;
}

std::vector<TransactionId> StunTransactionSet::handle_timeout(SteadyTime now,
                                                              std::deque<Bytes>& out) {
  std::vector<TransactionId> timed_out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now < it->next) {
      ++it;
      continue;
    }
    const runtime::RetrySchedule schedule = retransmissions(settings_);
    if (!schedule.allows(it->sent + 1)) {
      timed_out.push_back(it->id);
      it = entries_.erase(it);
      continue;
    }
    out.push_back(it->bytes);
    ++it->sent;
    it->rto = schedule.wait_after(it->sent);
    it->next = now + it->rto;
    ++it;
  }
  return timed_out;
}

std::optional<SteadyTime> StunTransactionSet::next_timeout() const {
  std::optional<SteadyTime> t;
  for (const auto& e : entries_)
    if (!t || e.next < *t)
      t = e.next;
  return t;
}

std::vector<TransactionId> StunTransactionSet::clear() {
  std::vector<TransactionId> ids;
  for (const auto& e : entries_)
    ids.push_back(e.id);
  entries_.clear();
  return ids;
}

std::string_view stun_client_failure_text(StunClientFailure f) {
  switch (f) {
    case StunClientFailure::TimedOut:
      return "transaction timed out";
    case StunClientFailure::Closed:
      return "client closed";
  }
  return "unknown";
}

StunClient::StunClient(StunRetransmitSettings settings,
                       SocketAddress local,
                       SocketAddress server,
                       SteadyTime)
    : local_(local), server_(server), transactions_(settings) {}

Result<void, StunError> StunClient::send(const StunMessage& message, SteadyTime now) {
  if (closed_)
    return Err{stun_decode_error("STUN client closed")};
  if (message.cls() == StunClass::Request) {
    transactions_.start(message, server_, now, out_);
  } else {
    out_.push_back(message.bytes());
  }
  return Ok{};
}

std::optional<StunTransmit> StunClient::poll_transmit() {
  if (out_.empty())
    return std::nullopt;
  StunTransmit t{local_, server_, std::move(out_.front())};
  out_.pop_front();
  return t;
}

std::optional<StunClientEvent> StunClient::poll_event() {
  if (events_.empty())
    return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Result<void, StunError> StunClient::handle_read(ByteSpan bytes,
                                                const SocketAddress& from,
                                                SteadyTime) {
  if (!(from == server_))
    return Err{stun_decode_error("STUN answer from an unexpected address")};
  auto m = StunMessage::decode(bytes);
  if (!m)
    return Err{m.error()};
  if (m->cls() != StunClass::SuccessResponse && m->cls() != StunClass::ErrorResponse)
    return Err{stun_decode_error("not a STUN response")};
  if (!transactions_.finish(m->transaction_id()))
    return Err{stun_decode_error("STUN answer to an unknown transaction")};
  events_.push_back(StunClientEvent{m->transaction_id(), std::move(m).value(), std::nullopt});
  return Ok{};
}

std::optional<SteadyTime> StunClient::next_timeout() const {
  return transactions_.next_timeout();
}

void StunClient::handle_timeout(SteadyTime now) {
  for (const auto& id : transactions_.handle_timeout(now, out_))
    events_.push_back(StunClientEvent{id, std::nullopt, StunClientFailure::TimedOut});
}

void StunClient::close() {
  for (const auto& id : transactions_.clear())
    events_.push_back(StunClientEvent{id, std::nullopt, StunClientFailure::Closed});
  out_.clear();
  closed_ = true;
}

}  // namespace kestrovan::rtc
