#include "platform/sim/audio_sim_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/services.h"
#include "platform/sim/faults.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file that does not parse counts as missing, so a half-edited file never stops the machine.
std::optional<json> read_json(const std::filesystem::path& path) {
  std::string text = read_text(path);
  if (text.empty())
    return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

WaveSubFormat sub_format_of(const std::string& s) {
  if (s == "pcm")
    return WaveSubFormat::Pcm;
  if (s == "float")
    return WaveSubFormat::IeeeFloat;
  if (s == "other")
    return WaveSubFormat::Other;
  return WaveSubFormat::None;
}

WaveFormat format_of(const json& f) {
  WaveFormat w;
  w.tag = f.value("tag", uint16_t{kWaveFormatIeeeFloat});
  w.sub_format = sub_format_of(f.value("sub_format", std::string()));
  w.channels = f.value("channels", uint16_t{2});
  w.rate = f.value("rate", uint32_t{48'000});
  w.bits = f.value("bits", uint16_t{32});
  return w;
}

SimEndpoints default_endpoints() {
  SimEndpoints e;
  e.default_id = kDefaultEndpointId;
  e.endpoints.push_back({.id = kDefaultEndpointId, .name = kDefaultEndpointName});
  return e;
}

SimEndpoints parse_endpoints(const json& j) {
  SimEndpoints e;
  e.default_id = j.value("default", std::string());
  for (const json& item : j.value("endpoints", json::array())) {
    SimEndpoint ep;
    ep.id = item.value("id", std::string());
    ep.name = item.value("name", std::string());
    ep.active = item.value("active", true);
    if (item.contains("format"))
      ep.format = format_of(item["format"]);
    ep.generation = item.value("generation", uint64_t{0});
    e.endpoints.push_back(std::move(ep));
  }
  return e;
}

SoundChannels channels_of(const std::string& s) {
  if (s == "left")
    return SoundChannels::Left;
  if (s == "right")
    return SoundChannels::Right;
  return SoundChannels::Both;
}

std::vector<SimSound> parse_sounds(const json& j) {
  std::vector<SimSound> out;
  for (const json& item : j.value("sounds", json::array())) {
    SimSound s;
    if (item.contains("pid"))
      s.pid = item["pid"].get<uint32_t>();
    if (item.contains("exe"))
      s.exe = item["exe"].get<std::string>();
    s.machine = item.value("machine", false);
    s.hz = item.value("hz", 1000.0);
    s.amplitude = item.value("amplitude", 0.25);
    s.channels = channels_of(item.value("channels", std::string("both")));
    s.silent = item.value("silent", false);
    if (item.contains("from_ms"))
      s.from_ms = item["from_ms"].get<int64_t>();
    if (item.contains("to_ms"))
      s.to_ms = item["to_ms"].get<int64_t>();
    if (item.contains("file"))
      s.file = item["file"].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

const SimEndpoint* SimEndpoints::find(const std::string& id) const {
  for (const SimEndpoint& e : endpoints) {
    if (e.id == id)
      return &e;
  }
  return nullptr;
}

SimAudioFiles::SimAudioFiles(std::filesystem::path root) : root_(std::move(root)) {}

SimAudioFiles::Stamp SimAudioFiles::stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  return {.exists = true,
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<uint64_t>(st.st_size),
          .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

SimEndpoints SimAudioFiles::endpoints() {
  auto path = root_ / "audio" / "endpoints.json";
  Stamp now = stamp_of(path);
  std::lock_guard lock(mutex_);
  if (!endpoints_loaded_ || !(now == endpoints_stamp_)) {
    auto j = now.exists ? read_json(path) : std::nullopt;
    endpoints_ = default_endpoints();
    try {
      if (j)
        endpoints_ = parse_endpoints(*j);
    } catch (const json::exception&) {
      // A member of the wrong type: the file counts as missing, like one that does not parse.
    }
    endpoints_stamp_ = now;
    endpoints_loaded_ = true;
  }
  return endpoints_;
}

std::vector<SimSound> SimAudioFiles::sounds() {
  auto path = root_ / "audio" / "sources.json";
  Stamp now = stamp_of(path);
  std::lock_guard lock(mutex_);
  if (!sounds_loaded_ || !(now == sounds_stamp_)) {
    auto j = now.exists ? read_json(path) : std::nullopt;
    sounds_.clear();
    try {
      if (j)
        sounds_ = parse_sounds(*j);
    } catch (const json::exception&) {
      sounds_.clear();  // as for endpoints: a file of the wrong shape plays nothing
    }
    sounds_stamp_ = now;
    sounds_loaded_ = true;
  }
  return sounds_;
}

std::optional<SimAudioFault> SimAudioFiles::take_fault(
    const std::string& point,
    const std::vector<std::pair<std::string, std::string>>& match) {
  auto taken = sim::take_fault(root_, point, match);
  if (!taken)
    return std::nullopt;
  SimAudioFault fault{.point = point, .error = taken->error, .hang_ms = taken->hang_ms};
  if (const auto it = taken->fields.find("result"); it != taken->fields.end())
    fault.result = fault_code(*it);
  if (const auto it = taken->fields.find("interface"); it != taken->fields.end() && it->is_string())
    fault.interface_kind = it->get<std::string>();
  return fault;
}

std::filesystem::path SimAudioFiles::played_path(const std::string& endpoint_id,
                                                 const char* extension) const {
  std::string name;
  for (char c : endpoint_id) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    name += keep ? c : '_';
  }
  return root_ / "audio" / "played" / (name + extension);
}

int64_t sim_audio_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::clock().steady_now().time_since_epoch())
      .count();
}

void write_audio_file_whole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  auto temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, path);
}

SimAudioLock::SimAudioLock(const std::filesystem::path& root) {
  fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

SimAudioLock::~SimAudioLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

}  // namespace kestrovan::platform::sim
