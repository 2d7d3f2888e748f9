// MediaSetup: the codec registry of one peer connection. It holds, per media kind, the codecs the
// connection offers (in registration order, which is the order of preference), the RTCP feedback
// of each kind, and the RTP header extensions it offers with their identifiers. The session fills
// one before the connection is built (its codecs, then the interceptors' feedback and extensions);
// the peer-connection core offers and answers from it.
//
// Header extensions get one identifier per URI, shared by every media section (RFC 8843 section
// 9.2 wants the same id for the same extension across a BUNDLE group), in registration order: 1 to
// 14 (the one-byte form of RFC 8285), then 16 to 255.
//
// Several parts of the stack ask for the same thing (the transport-wide pair is registered twice
// when the bitrate adapts), so the same codec, feedback or extension registered again is kept
// once, never refused.
//
// A plain value; registration errors are set-up failures and are thrown as Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtp_parameters.h"

namespace kestrovan::rtc {

struct RegisteredHeaderExtension {
  std::string uri;
  MediaKind kind = MediaKind::Video;
  ExtmapDirection direction = ExtmapDirection::Unspecified;
  uint16_t id = 0;  // the same for every kind the URI is registered for
  bool operator==(const RegisteredHeaderExtension&) const = default;
};

class MediaSetup {
 public:
  // Adds a codec of `kind` after those registered so far. Throws Error "invalid codec
  // registration: ..." for a MIME type that is not "<kind>/<name>" (the kind in any case), a
  // clock rate of 0, a payload type outside the dynamic range 35-63 and 96-127 (RFC 3551 6; 64-95
  // would collide with RTCP, RFC 5761 4) or one already taken by another codec of either kind (the
  // sections share one transport). The same codec (same_codec) with the same payload type again
  // changes nothing.
  void register_codec(const RtpCodecParameters& codec, MediaKind kind);

  // Adds the feedback to every codec of `kind`, those registered later included; the same
  // feedback again changes nothing.
  void register_feedback(const RtcpFeedback& feedback, MediaKind kind);

  // Adds an extension for `kind`. The same URI again for the same kind with the same direction
  // changes nothing; with another direction it throws Error "header extension <uri> is already
  // registered for <kind> as <direction>". Throws "invalid header extension registration: ..." for
  // an empty text or one that is not an absolute URI (RFC 8285 section 5), and once the 254 ids
  // are used up.
  void register_header_extension(std::string_view uri,
                                 MediaKind kind,
                                 ExtmapDirection direction = ExtmapDirection::Unspecified);

  // The codecs of one kind in registration order, the kind's feedback applied.
  std::vector<RtpCodecParameters> codecs(MediaKind kind) const;
  // The extensions of one kind in registration order.
  std::vector<RegisteredHeaderExtension> header_extensions(MediaKind kind) const;
  // Every extension registration in order (both kinds).
  const std::vector<RegisteredHeaderExtension>& all_header_extensions() const {
    return extensions_;
  }
  // The id of a registered URI.
  std::optional<uint16_t> extension_id(std::string_view uri) const;
  bool empty() const { return video_.empty() && audio_.empty() && extensions_.empty(); }

  bool operator==(const MediaSetup&) const = default;

 private:
  struct PerKind {
    std::vector<RtpCodecParameters> codecs;
    std::vector<RtcpFeedback> feedback;
    bool empty() const { return codecs.empty() && feedback.empty(); }
    bool operator==(const PerKind&) const = default;
  };
  PerKind& of(MediaKind kind) { return kind == MediaKind::Video ? video_ : audio_; }
  const PerKind& of(MediaKind kind) const { return kind == MediaKind::Video ? video_ : audio_; }

  PerKind video_;
  PerKind audio_;
  std::vector<RegisteredHeaderExtension> extensions_;
  std::vector<std::string> extension_uris_;  // by id order: index i has the i-th id
};

}  // namespace kestrovan::rtc
