// Tests against the reference tools (opus-tools and sox for the sound, the codecs' decoders for
// the video): running a tool and reading a number from what it prints, and writing encoded sound
// packets as an Ogg Opus file (RFC 7845) that opusinfo and opusdec read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kestrovan::media::opus_tools {

// What a shell command prints, standard error included.
inline std::string run_tool(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
    out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Whether every one of `tools` is on the PATH.
inline bool have_tools(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (run_tool(std::string("command -v ") + tool).empty())
      return false;
  }
  return true;
}

// The number in the first group of `pattern` in `text`; -1 when it is not there.
inline double number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)))
    return -1;
  return std::stod(m[1].str());
}

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, no reflection, initial value and final XOR 0
// (RFC 3533 section 6).
inline uint32_t ogg_crc(const std::vector<uint8_t>& data) {
  uint32_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000'0000u) ? (crc << 1) ^ 0x04C1'1DB7u : crc << 1;
  }
  return crc;
}

inline void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes one logical Ogg Opus stream, one packet per page.
class OggOpusWriter {
 public:
  OggOpusWriter(const std::filesystem::path& path, int pre_skip) : out_(path, std::ios::binary) {
    // Identification header (RFC 7845 section 5.1).
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    put_le(head, static_cast<uint64_t>(pre_skip), 2);
    put_le(head, 48'000, 4);  // input sample rate
    put_le(head, 0, 2);       // output gain
    head.push_back(0);        // channel mapping family 0: mono or stereo
    page(head, 0, 0x02);
    // Comment header (section 5.2): vendor string and no user comments.
    const std::string vendor = "kestrovan test";
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, vendor.size(), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    put_le(tags, 0, 4);
    page(tags, 0, 0);
  }

  // `granule`: the 48 kHz samples up to the end of this packet, pre-skip included (section 4).
  void packet(const Bytes& data, uint64_t granule, bool last) {
    std::vector<uint8_t> bytes(data.size());
    std::memcpy(bytes.data(), data.data(), data.size());
    page(bytes, granule, last ? 0x04 : 0);
  }

 private:
  void page(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags) {
    // RFC 3533 section 6: "OggS", version, header type, granule position, serial number, page
    // sequence number, CRC, segment count, lacing values, then the data.
    std::vector<uint8_t> p = {'O', 'g', 'g', 'S', 0, flags};
    put_le(p, granule, 8);
    put_le(p, 0x4B53'5456, 4);
    put_le(p, sequence_++, 4);
    put_le(p, 0, 4);
    size_t left = packet.size();
    std::vector<uint8_t> lacing;
    while (left >= 255) {
      lacing.push_back(255);
      left -= 255;
    }
    lacing.push_back(static_cast<uint8_t>(left));  // a final value below 255 ends the packet
    p.push_back(static_cast<uint8_t>(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), packet.begin(), packet.end());
    const uint32_t crc = ogg_crc(p);
    for (int i = 0; i < 4; ++i)
      p[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    out_.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }

  std::ofstream out_;
  uint32_t sequence_ = 0;
};

}  // namespace kestrovan::media::opus_tools
