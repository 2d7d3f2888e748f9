#include "session/media/answer_codec.h"

#include <string>
#include <vector>

#include "base/error.h"
#include "media/codec_choice.h"

namespace kestrovan::session {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The first line that begins with "m=video", without its line end.
std::optional<std::string_view> video_line(std::string_view sdp) {
  while (!sdp.empty()) {
    const size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.starts_with("m=video"))
      return line;
    if (end == std::string_view::npos)
      break;
    sdp.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string codec_names(std::span<const VideoCodec> codecs) {
  std::string names;
  for (const auto& codec : codecs) {
    if (!names.empty())
      names += ", ";
    names += media::video_codec_label(codec);
  }
  return names;
}

VideoCodec answer_codec_pick(std::string_view answer_sdp, std::span<const VideoCodec> codecs) {
  const auto line = video_line(answer_sdp);
  if (!line)
    throw Error("the answer has no video media section");
  const Error none("the viewer accepted none of the offered codecs (" + codec_names(codecs) + ")");
  const auto fields = fields_of(*line);
  if (fields.size() < 2 || fields[1] == "0")
    throw none;
  // "m=video <port> <transport> <payload types...>": the transport is no number and never
  // matches, so every field after the port may be tried.
  for (size_t i = 2; i < fields.size(); ++i) {
    for (const auto& codec : codecs) {
      if (fields[i] == std::to_string(video_codec_parameters(codec).payload_type))
        return codec;
    }
  }
  throw none;
}

}  // namespace kestrovan::session
