// kestrovan-sim encoder set JSON | clear: the machine's hardware AV1 encoders
// (desktop/encoders.json, see encoders_file.h).
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/sim/encoders_file.h"
#include "platform/sim/machine_root.h"
#include "platform/sim/state_file.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {

int encoder_command(const std::vector<std::string>& args) {
  const auto root = machine_root();
  const auto path = root / "desktop" / "encoders.json";
  if (args.size() == 1 && args[0] == "clear") {
    RootLock lock(root);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec ? fail(kRefused, "encoder clear: " + ec.message()) : kDone;
  }
  if (args.size() != 2 || args[0] != "set")
    return fail(kBadArgument, "encoder: \"encoder set JSON\" or \"encoder clear\" expected");
  const auto value = nlohmann::json::parse(args[1], nullptr, false);
  if (value.is_discarded())
    return fail(kBadArgument, "encoder set: the argument is not JSON");
  const auto entries = encoder_entries_from_json(value);
  if (!entries.ok())
    return fail(kBadArgument, "encoder set: " + entries.error().text);
  RootLock lock(root);
  write_json_file(path, value.is_array() ? value : nlohmann::json::array({value}));
  return kDone;
}

}  // namespace kestrovan::platform::sim::tool
