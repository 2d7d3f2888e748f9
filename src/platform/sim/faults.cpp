#include "platform/sim/faults.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/sim/file_watch.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

bool matches(const json& fault, const FaultFacts& facts) {
  const auto match = fault.find("match");
  if (match == fault.end() || !match->is_object())
    return true;
  for (const auto& [key, wanted] : match->items()) {
    const std::string text = wanted.is_string() ? wanted.get<std::string>() : wanted.dump();
    bool found = false;
    for (const auto& [name, value] : facts)
      found = found || (name == key && value == text);
    if (!found)
      return false;
  }
  return true;
}

std::optional<int64_t> integer(const json& fault, const char* key) {
  const auto it = fault.find(key);
  if (it == fault.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

bool faults_may_be_armed(const std::filesystem::path& root) {
  struct Known {
    explicit Known(const std::filesystem::path& path) : file(path) {}
    WatchedFile file;
    bool missing = false;
  };
  static std::mutex mutex;
  static auto* known = new std::unordered_map<std::string, std::unique_ptr<Known>>();
  std::lock_guard lock(mutex);
  auto it = known->find(root.native());
  if (it == known->end())
    it = known->emplace(root.native(), std::make_unique<Known>(root / "faults.json")).first;
  auto& slot = it->second;
  if (slot->missing && !slot->file.may_have_changed())
    return false;
  slot->file.looked();
  struct stat st {};
  slot->missing = ::stat(slot->file.path().c_str(), &st) != 0;
  return !slot->missing;
}

std::optional<int32_t> fault_code(const json& value) {
  if (value.is_number_integer())
    return static_cast<int32_t>(value.get<int64_t>());
  if (!value.is_string())
    return std::nullopt;
  try {
    return static_cast<int32_t>(
        static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 0)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SimFault> take_fault(const std::filesystem::path& root,
                                   std::string_view point,
                                   const FaultFacts& facts) {
  if (!faults_may_be_armed(root))
    return std::nullopt;
  const auto path = root / "faults.json";
  RootLock lock(root);
  auto faults = read_json_file(path);
  if (!faults || !faults->is_array())
    return std::nullopt;
  for (size_t i = 0; i < faults->size(); ++i) {
    json& f = (*faults)[i];
    if (!f.is_object())
      continue;
    const auto at = f.find("point");
    if (at == f.end() || !at->is_string() || at->get<std::string>() != point || !matches(f, facts))
      continue;
    if (const auto after = integer(f, "after"); after && *after > 0) {
      f["after"] = *after - 1;
      write_json_file(path, *faults);
      return std::nullopt;
    }
    SimFault fault{.point = std::string(point), .fields = f};
    if (const auto it = f.find("error"); it != f.end())
      fault.error = fault_code(*it);
    fault.delay_ms = integer(f, "delay_ms");
    fault.hang_ms = integer(f, "hang_ms");
    if (const auto times = integer(f, "times")) {
      if (*times <= 1)
        faults->erase(i);
      else
        f["times"] = *times - 1;
      write_json_file(path, *faults);
    }
    return fault;
  }
  return std::nullopt;
}

}  // namespace kestrovan::platform::sim
