#include "rtc/dtls_endpoint.h"

#include "base/log.h"

namespace kestrovan::rtc {
namespace {
constexpr char kTarget[] = "kestrovan_streamer::rtc::dtls";
}  // namespace

DtlsEndpoint::DtlsEndpoint(DtlsEndpointConfig config) : dtls_(std::move(config.dtls)) {
  dtls_.set_remote_fingerprints(std::move(config.remote_fingerprints));
  if (config.sctp)
    sctp_ = std::make_unique<SctpTransport>(std::move(*config.sctp));
}

DtlsEndpoint::~DtlsEndpoint() = default;

void DtlsEndpoint::start(platform::SteadyTime now) {
  dtls_.start(now);
  pump(now);
}

void DtlsEndpoint::handle_datagram(ByteSpan datagram, platform::SteadyTime now) {
  dtls_.handle_datagram(datagram, now);
  pump(now);
}

void DtlsEndpoint::handle_timeout(platform::SteadyTime now) {
  dtls_.handle_timeout(now);
  if (sctp_ && connected_handled_)
    sctp_->handle_timeout(now);
  pump(now);
}

std::optional<platform::SteadyTime> DtlsEndpoint::next_timeout() const {
  auto t = dtls_.next_timeout();
  if (sctp_ && connected_handled_ && !ended_) {
    auto s = sctp_->next_timeout();
    if (s && (!t || *s < *t))
      t = s;
  }
  return t;
}

std::optional<Bytes> DtlsEndpoint::poll_datagram() {
  return dtls_.poll_datagram();
}

void DtlsEndpoint::close() {
  if (sctp_ && connected_handled_ && !ended_ && dtls_.state() == DtlsState::Connected) {
    sctp_->close();
    while (auto packet = sctp_->poll_packet()) {
      if (auto sent = dtls_.send(*packet); !sent)
        KLOG_DEBUG(kTarget, "SCTP ABORT not sent", {"error", sent.error()});
    }
  }
  dtls_.close();
  pump(platform::SteadyTime{});
}

void DtlsEndpoint::enable_sctp(SctpTransportConfig config, platform::SteadyTime now) {
  if (sctp_ || ended_)
    return;
  sctp_ = std::make_unique<SctpTransport>(std::move(config));
  if (connected_handled_)
    sctp_->start(dtls_.role(), now);
  pump(now);
}

void DtlsEndpoint::pump(platform::SteadyTime now) {
  auto state = dtls_.state();
  if (state == DtlsState::Connected && !connected_handled_) {
    connected_handled_ = true;
    if (auto material = dtls_.srtp_keying_material()) {
      auto session = SrtpSession::create(*material, dtls_.role());
      if (session)
        srtp_ = std::move(session).value();
      else
        KLOG_ERROR(kTarget, "cannot create the SRTP session", {"error", session.error()});
    }
    if (sctp_)
      sctp_->start(dtls_.role(), now);
  }
  if ((state == DtlsState::Closed || state == DtlsState::Failed) && !ended_) {
    ended_ = true;
    if (sctp_) {
      sctp_->close();
      while (sctp_->poll_packet()) {
      }  // DTLS is gone; the ABORT cannot travel
    }
    return;
  }
  if (!sctp_ || !connected_handled_ || ended_)
    return;
  // Records and SCTP packets feed each other until both are quiet.
  for (bool moved = true; moved;) {
    moved = false;
    while (auto record = dtls_.poll_application_data()) {
      moved = true;
      sctp_->handle_packet(*record, now);
    }
    while (auto packet = sctp_->poll_packet()) {
      moved = true;
      if (auto sent = dtls_.send(*packet); !sent)
        KLOG_DEBUG(kTarget, "SCTP packet not sent", {"error", sent.error()});
    }
  }
}

}  // namespace kestrovan::rtc
