// Test helpers for judging our packets with real dissectors: a classic pcap file of UDP datagrams
// on loopback (LINKTYPE_RAW, one IPv4 packet a record), and tshark's decoding of such a file into
// the values of chosen fields, frame by frame.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "rtc/testing/stun_test_util.h"

namespace kestrovan::rtc::testing {

// The destination port of the datagrams; tshark is told that it carries the protocol asked for.
inline constexpr uint16_t kPort = 5005;

// Records one second apart, from 127.0.0.1:kPort-1 to 127.0.0.1:kPort, or `microseconds` apart.
inline Bytes pcap_of(const std::vector<Bytes>& datagrams, uint32_t microseconds = 1'000'000) {
  Bytes out;
  ByteWriter w(out);
  w.u32_le(0xa1b2c3d4);
  w.u16_le(2);
  w.u16_le(4);
  w.u32_le(0);
  w.u32_le(0);
  w.u32_le(65535);
  w.u32_le(101);
  uint64_t at = 1'000'000;
  for (const auto& d : datagrams) {
    const size_t ip_size = 20 + 8 + d.size();
    w.u32_le(static_cast<uint32_t>(at / 1'000'000));
    w.u32_le(static_cast<uint32_t>(at % 1'000'000));
    at += microseconds;
    w.u32_le(static_cast<uint32_t>(ip_size));
    w.u32_le(static_cast<uint32_t>(ip_size));
    const size_t ip_start = out.size();
    w.u8(0x45);
    w.u8(0);
    w.u16(static_cast<uint16_t>(ip_size));
    w.u32(0);
    w.u8(64);
    w.u8(17);
    w.u16(0);  // header checksum, filled in below
    w.u32(0x7f000001);
    w.u32(0x7f000001);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
      sum += (static_cast<uint32_t>(out[ip_start + i]) << 8) |
             static_cast<uint32_t>(out[ip_start + i + 1]);
    while (sum >> 16)
      sum = (sum & 0xFFFF) + (sum >> 16);
    w.put_u16(ip_start + 10, static_cast<uint16_t>(~sum));
    w.u16(kPort - 1);
    w.u16(kPort);
    w.u16(static_cast<uint16_t>(8 + d.size()));
    w.u16(0);  // no UDP checksum
    w.bytes(d);
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline bool tshark_available() {
  return std::system("tshark --version >/dev/null 2>&1") == 0;
}

// Frame number -> field name -> the values tshark shows, every occurrence in order.
using Decoded = std::map<int, std::map<std::string, std::vector<std::string>>>;

inline Decoded decode(const std::vector<Bytes>& datagrams,
                      const std::vector<std::string>& fields,
                      std::string_view protocol) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("kestrovan-tshark-{}-{}", protocol, static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "capture.pcap";
  write_file(path, pcap_of(datagrams));
  std::string command = fmt::format(
      "tshark -n -r '{}' -d udp.port=={},{} -T fields -E separator=/t -E occurrence=a "
      "-E aggregator=, -e frame.number",
      path.string(), kPort, protocol);
  for (const auto& f : fields)
    command += " -e " + f;
  command += " 2>/dev/null";
  std::string output = command_output(command);
  std::filesystem::remove_all(dir);
  Decoded decoded;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> columns;
    std::istringstream cols(line);
    std::string col;
    while (std::getline(cols, col, '\t'))
      columns.push_back(col);
    if (columns.empty())
      continue;
    auto& frame = decoded[std::stoi(columns[0])];
    for (size_t i = 0; i < fields.size(); ++i) {
      std::vector<std::string> values;
      if (i + 1 < columns.size() && !columns[i + 1].empty()) {
        std::istringstream vs(columns[i + 1]);
        std::string v;
        while (std::getline(vs, v, ','))
          values.push_back(v);
      }
      frame[fields[i]] = values;
    }
  }
  return decoded;
}

}  // namespace kestrovan::rtc::testing
