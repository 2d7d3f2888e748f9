// The JSEP (RFC 8829) side of SDP: the writer of our offers and answers and the reader of the
// description the far side sends back.
//
// write_offer turns the peer connection's media set-up into an offer with every accepted section
// in one BUNDLE group (RFC 9143), rtcp-mux and reduced-size RTCP on RTP sections, ICE credentials
// and options, DTLS fingerprints with setup "actpass" (an answer: "active" or "passive"), extmap,
// rtpmap, fmtp and rtcp-fb per codec, msid and ssrc lines for what it sends, and an SCTP section
// (RFC 8841) for data channels. read_description turns any parsed description into per-section
// values (session-level ICE credentials and fingerprints apply where a section has none);
// read_answer adds the checks an answer to a given offer must pass. Both only read; nothing here
// does I/O or keeps state, so any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rtc/rtp_parameters.h"
#include "rtc/sdp.h"
#include "rtc/sdp_attributes.h"

namespace kestrovan::rtc {

// RTCSdpType: numbered 0 unspecified, 1 offer, 2 pranswer, 3 answer, 4 rollback.
enum class SdpType : uint8_t { Unspecified = 0, Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };
std::string_view sdp_type_name(SdpType type);   // "Unspecified", "offer", "pranswer", ...
SdpType parse_sdp_type(std::string_view name);  // Unspecified for any other text

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

inline constexpr std::string_view kRtpProtocol = "UDP/TLS/RTP/SAVPF";
inline constexpr std::string_view kSctpProtocol = "UDP/DTLS/SCTP";
inline constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";
inline constexpr uint16_t kDefaultSctpPort = 5000;
// RFC 8841 6: what this side can receive in one data-channel message.
inline constexpr uint64_t kDefaultMaxMessageSize = 262144;

// One audio or video m= section of an offer.
struct OfferRtpSection {
  struct Source {
    uint32_t ssrc = 0;
    std::string cname;
    std::string stream_id;
    std::string track_id;
    bool operator==(const Source&) const = default;
  };
  MediaKind kind = MediaKind::Video;
  std::string mid;
  MediaDirection direction = MediaDirection::SendRecv;
  std::vector<RtpCodecParameters>
      codecs;  // in preference order; a repeated payload type is skipped
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<Source> sources;  // what this side sends; empty when it sends nothing
};

// The m=application section for data channels.
struct OfferDataSection {
  std::string mid;
  uint16_t sctp_port = kDefaultSctpPort;
  uint64_t max_message_size = kDefaultMaxMessageSize;
};

// A section that is not used (port 0, RFC 3264 section 6 and RFC 8829 5.3.1): in an answer the
// offered media, protocol and formats are echoed; it carries no transport and joins no bundle.
struct OfferRejectedSection {
  std::string media;
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
};

using OfferSection = std::variant<OfferRtpSection, OfferDataSection, OfferRejectedSection>;

struct JsepOffer {
  uint64_t session_id = 0;       // o= session id: random, below 2^63 (RFC 8829 5.2.1)
  uint64_t session_version = 0;  // grows with every new offer of the session
  IceCredentials ice;
  std::vector<std::string> ice_options{"trickle"};
  std::vector<SdpFingerprint> fingerprints;
  // ActPass in an offer; an answer takes Active or Passive (RFC 5763 section 5).
  DtlsSetup setup = DtlsSetup::ActPass;
  std::vector<OfferSection> sections;  // m= line order
  // Local candidates ("candidate:..." as RTCIceCandidateInit carries them, or the attribute value
  // alone), written into the first accepted section, which carries the BUNDLE transport.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

SessionDescription write_offer(const JsepOffer& offer);
// An answer has the offer's form with setup active or passive.
inline SessionDescription write_answer(const JsepOffer& answer) {
  return write_offer(answer);
}

// A source (SSRC) the far side announced.
struct RemoteSource {
  uint32_t ssrc = 0;
  std::string cname;
  std::optional<SdpMsid> msid;
  bool operator==(const RemoteSource&) const = default;
};

struct DescriptionSection {
  std::string media;  // "audio", "video", "application"
  std::string protocol;
  std::string mid;
  bool rejected = false;  // port 0
  MediaDirection direction = MediaDirection::SendRecv;
  std::vector<RtpCodecParameters> codecs;  // m= line order
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::optional<IceCredentials> ice;
  std::vector<std::string> ice_options;
  std::vector<SdpFingerprint> fingerprints;
  std::optional<DtlsSetup> setup;
  bool rtcp_mux = false;
  bool rtcp_reduced_size = false;
  std::vector<SdpMsid> msids;
  std::vector<RemoteSource> sources;
  std::vector<SdpSsrcGroup> ssrc_groups;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<std::string> candidates;  // attribute values, without "candidate:"
  bool end_of_candidates = false;

  bool is_rtp() const { return media == "audio" || media == "video"; }
};

struct DescriptionView {
  std::vector<SdpGroup> groups;
  bool ice_lite = false;
  std::vector<DescriptionSection> sections;

  const DescriptionSection* section(std::string_view mid) const;
  // The mids of the first BUNDLE group; empty without one.
  std::vector<std::string> bundle_mids() const;
};

// Every section read with its attributes; errors name the section and the attribute that does not
// follow its grammar ("media section 0: a malformed rtpmap").
Result<DescriptionView, std::string> read_description(const SessionDescription& description);

// read_description plus what an answer to this offer must satisfy (RFC 8829 5.10, RFC 3264 6):
// the same sections in the same order and kinds with the offer's mids, for each accepted section
// ICE credentials, a fingerprint, setup active or passive (a missing setup reads as "active", the
// default of RFC 4145 section 4), rtcp-mux and an offered codec for RTP, an
// sctp-port for data, directions that answer the offered ones, offered extension ids, and a BUNDLE
// group within the offered one.
Result<DescriptionView, std::string> read_answer(const SessionDescription& answer,
                                                 const SessionDescription& offer);

// The ICE credentials of a description: the session-level "ice-ufrag" and "ice-pwd"; where one is
// missing, that attribute of the first media section that has it and is not "inactive"; failing
// that, of the first "inactive" media section that has it. nullopt when either stays missing.
std::optional<IceCredentials> sdp_ice_credentials(const SessionDescription& description);

// True when "ice-options" names "trickle" at session level or in any media section.
bool sdp_offers_trickle(const SessionDescription& description);

}  // namespace kestrovan::rtc
