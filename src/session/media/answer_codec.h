// Which of the offered video codecs the viewer's answer took.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "session/media/media_caps.h"

namespace kestrovan::session {

// The display names of the codec list joined by ", " ("AV1, VP9").
std::string codec_names(std::span<const VideoCodec> codecs);

// The codec of the answer's first m=video line: the first of its payload types, in the answer's
// order, that one of `codecs` has. Throws "the answer has no video media section", or "the viewer
// accepted none of the offered codecs ({names})" for a refused line (port 0) or no match.
VideoCodec answer_codec_pick(std::string_view answer_sdp, std::span<const VideoCodec> codecs);

}  // namespace kestrovan::session
