#include "hub/session_stats.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"

namespace kestrovan::hub {

namespace {

using protocol::ConnectionKind;
using protocol::NetworkPath;

bool in_v4(const boost::asio::ip::address_v4& a, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == network;
}

// Whether the candidate's address can count as local: a host or peer-reflexive candidate with an
// address that parsed.
bool judged_by_address(const CandidateDescription& c) {
  return (c.type == CandidateType::Host || c.type == CandidateType::PeerReflexive) &&
         c.address.has_value();
}

void add_to(std::vector<SessionStatsTally::KindTotal>& totals,
            ConnectionKind kind,
            std::chrono::nanoseconds d) {
  for (auto& entry : totals) {
    if (entry.kind == kind) {
      entry.total += d;
      return;
    }
  }
  totals.push_back({kind, d});
}

std::chrono::nanoseconds elapsed(platform::SteadyTime since, platform::SteadyTime now) {
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(now - since));
}

}  // namespace

CandidateDescription CandidateDescription::from_text(CandidateType type,
                                                     std::string_view address_text) {
  CandidateDescription d;
  d.type = type;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(address_text), ec);
  if (!ec)
    d.address = address;
  return d;
}

bool is_local_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto a = address.to_v4();
    return in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) ||
           in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16);
  }
  const auto bytes = address.to_v6().to_bytes();
  if ((bytes[0] == 0xFE) && ((bytes[1] & 0xC0) == 0x80))
    return true;  // fe80::/10
  if ((bytes[0] & 0xFE) == 0xFC)
    return true;                         // fc00::/7
  return address.to_v6().is_loopback();  // ::1
}

NetworkPath pair_is_lan(const CandidateDescription& local, const CandidateDescription& remote) {
  if (local.type == CandidateType::Relay || remote.type == CandidateType::Relay)
    return NetworkPath::Relay;
  if (!judged_by_address(local) || !is_local_address(*local.address))
    return NetworkPath::Direct;
  if (!judged_by_address(remote))
    return NetworkPath::Direct;
  return is_local_address(*remote.address) ? NetworkPath::Lan : NetworkPath::Direct;
}

ConnectionKind connection_kind_of(NetworkPath path,
                                  const LocalCandidate& local,
                                  std::span<const std::string> bridge_addresses) {
  switch (path) {
    case NetworkPath::Lan:
      return ConnectionKind::DirectLan;
    case NetworkPath::Direct:
      return ConnectionKind::DirectP2p;
    case NetworkPath::Relay:
      break;
  }
  if (local.type == CandidateType::Relay) {
    const std::string key = fmt::format("{} {}", local.address, local.port);
    if (std::find(bridge_addresses.begin(), bridge_addresses.end(), key) !=
        bridge_addresses.end()) {
      return ConnectionKind::RelayTcp;
    }
  }
  return ConnectionKind::RelayUdp;
}

void SessionStatsTally::note_sample(std::optional<NetworkPath> path,
                                    std::optional<std::pair<uint64_t, uint64_t>> sent_received) {
  if (!path_ && !path)
    return;
  const auto [sent, received] = sent_received.value_or(std::pair<uint64_t, uint64_t>{0, 0});
  if (path_) {
    // Counters of one transport only grow; a smaller reading is of a newer transport.
    bytes_sent_ = std::max(bytes_sent_, sent);
    bytes_received_ = std::max(bytes_received_, received);
  } else {
    bytes_sent_ = sent;
    bytes_received_ = received;
  }
  if (path)
    path_ = path;
}

void SessionStatsTally::note_kind(ConnectionKind kind, platform::SteadyTime now) {
  if (!kind_) {
    kind_ = kind;
    since_ = now;
    return;
  }
  if (*kind_ == kind)
    return;
  add_to(kind_totals_, *kind_, elapsed(since_, now));
  kind_changed_ = true;
  kind_ = kind;
  since_ = now;
}

void SessionStatsTally::note_picture(uint32_t width, uint32_t height) {
  if (std::min(width, height) > std::min(width_, height_)) {
    width_ = width;
    height_ = height;
  }
}

std::optional<protocol::SessionStats> SessionStatsTally::build(const protocol::Uuid& session_id,
                                                               uint64_t duration_secs,
                                                               platform::SteadyTime now) const {
  if (!path_ || !codec_)
    return std::nullopt;
  std::vector<KindTotal> totals = kind_totals_;
  if (kind_)
    add_to(totals, *kind_, elapsed(since_, now));

  protocol::SessionStats stats;
  stats.session_id = session_id;
  stats.path = *path_;
  stats.bytes_sent = bytes_sent_;
  stats.bytes_received = bytes_received_;
  stats.duration_secs = duration_secs;
  stats.codec = *codec_;
  stats.resolution = protocol::resolution_for(width_, height_);
  stats.kind = kind_;
  stats.kind_changed = kind_changed_;
  for (const KindTotal& t : totals) {
    stats.kind_secs.push_back(
        {t.kind,
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.total).count())});
  }
  return stats;
}

void stats_note_kind(SessionStatsTally& tally, ConnectionKind kind, platform::SteadyTime now) {
  tally.note_kind(kind, now);
}

void stats_note_picture(SessionStatsTally& tally, uint32_t width, uint32_t height) {
  tally.note_picture(width, height);
}

std::optional<protocol::SessionStats> build_session_stats(const SessionStatsTally& tally,
                                                          const protocol::Uuid& session_id,
                                                          uint64_t duration_secs,
                                                          platform::SteadyTime now) {
  return tally.build(session_id, duration_secs, now);
}

void SessionStatsStore::set_wakeup(std::function<void()> wake) {
  std::lock_guard guard(mutex_);
  wake_ = std::move(wake);
}

void SessionStatsStore::raise_wakeup() {
  std::function<void()> wake;
  {
    std::lock_guard guard(mutex_);
    wake = wake_;
  }
  if (wake)
    wake();
}

void SessionStatsStore::queue(protocol::SessionStats record) {
  {
    std::lock_guard guard(mutex_);
    if (records_.size() >= kCapacity)
      records_.pop_front();
    records_.push_back(std::move(record));
  }
  raise_wakeup();
}

std::vector<protocol::SessionStats> SessionStatsStore::take() {
  std::lock_guard guard(mutex_);
  std::vector<protocol::SessionStats> out(std::make_move_iterator(records_.begin()),
                                          std::make_move_iterator(records_.end()));
  records_.clear();
  return out;
}

void queue_session_stats(SessionStatsStore& store, protocol::SessionStats record) {
  store.queue(std::move(record));
}

std::vector<protocol::SessionStats> take_session_stats(SessionStatsStore& store) {
  return store.take();
}

std::vector<protocol::SessionStats> stats_on_wakeup(SessionStatsStore& store, StatsAnswer answer) {
  switch (answer) {
    case StatsAnswer::Unknown:
      return {};
    case StatsAnswer::Yes:
      return store.take();
    case StatsAnswer::No:
      break;
  }
  const size_t dropped = store.take().size();
  if (dropped > 0) {
    KLOG_DEBUG(kAgentTarget, "the server does not take session statistics", {"dropped", dropped});
  }
  return {};
}

}  // namespace kestrovan::hub
