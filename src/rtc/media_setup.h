// MediaSetup: the codec registry of one peer connection. It holds, per media kind, the codecs the
// connection offers (in registration order, which is the order of preference), the RTCP feedback
// each codec carries, and the RTP header extensions it offers. The session fills one before the
// connection is built (its codecs, then the interceptors' feedback and extensions); the peer
// connection turns it into the media sections of its offers and assigns the extension ids.
//
// A plain value; registration errors are set-up failures and are thrown as Error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtp_parameters.h"

namespace kestrovan::rtc {

struct RegisteredHeaderExtension {
  std::string uri;
  MediaKind kind = MediaKind::Video;
  ExtmapDirection direction = ExtmapDirection::Unspecified;
  bool operator==(const RegisteredHeaderExtension&) const = default;
};

class MediaSetup {
 public:
  // Adds a codec of `kind` after those registered so far. Throws Error "invalid codec
  // registration: ..." for a MIME type that is not "<kind>/<name>", a clock rate of 0, a payload
  // type outside the dynamic range 35-63 and 96-127 (RFC 3551 6; 64-95 would collide with RTCP,
  // RFC 5761 4) or one already taken by another codec of either kind. Registering an equal codec
  // again changes nothing.
  void register_codec(const RtpCodecParameters& codec, MediaKind kind);

  // Adds the feedback to every codec of `kind` registered so far that does not carry it yet.
  void register_feedback(const RtcpFeedback& feedback, MediaKind kind);

  // Adds an extension for `kind`. The same URI again for the same kind with the same direction
  // changes nothing (several parts of the stack ask for the same extension); with another
  // direction it throws Error "header extension <uri> is already registered for <kind> as
  // <direction>". An empty URI throws "invalid header extension registration: empty URI".
  void register_header_extension(std::string_view uri,
                                 MediaKind kind,
                                 ExtmapDirection direction = ExtmapDirection::Unspecified);

  // The codecs of one kind in registration order.
  std::vector<RtpCodecParameters> codecs(MediaKind kind) const;
  // The extensions of one kind in registration order.
  std::vector<RegisteredHeaderExtension> header_extensions(MediaKind kind) const;
  // Every extension registration in order (both kinds).
  const std::vector<RegisteredHeaderExtension>& all_header_extensions() const {
    return extensions_;
  }
  bool empty() const { return video_.empty() && audio_.empty() && extensions_.empty(); }

  bool operator==(const MediaSetup&) const = default;

 private:
  std::vector<RtpCodecParameters>& of(MediaKind kind) {
    return kind == MediaKind::Video ? video_ : audio_;
  }

  std::vector<RtpCodecParameters> video_;
  std::vector<RtpCodecParameters> audio_;
  std::vector<RegisteredHeaderExtension> extensions_;
};

}  // namespace kestrovan::rtc
