// kestrovan-sim-app: a test program that plays an app on the simulated machine at
// $KESTROVAN_SIM_ROOT (see sim_app_script.h). Exit codes: the script's `exit`, 1 when the
// machine refused a step, 2 for a script that is missing or does not read.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/services.h"
#include "platform/sim/tools/sim_app_script.h"

namespace {

constexpr int kBadScript = 2;

int fail(const std::string& text) {
  std::fprintf(stderr, "kestrovan-sim-app: %s\n", text.c_str());
  return kBadScript;
}

// --sim-script FILE anywhere among the arguments, else the sidecar of the program file.
std::filesystem::path script_path(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--sim-script")
      return argv[i + 1];
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : std::filesystem::path(exe.string() + ".sim.json");
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = kestrovan::platform::sim::app;
  const auto path = script_path(argc, argv);
  std::ifstream in(path);
  if (path.empty() || !in)
    return fail("no script (" + path.string() + ")");
  auto script = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (script.is_discarded())
    return fail(path.string() + " is not JSON");
  auto steps = app::parse_script(script);
  if (!steps)
    return fail(path.string() + ": " + steps.error().text);
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  if (auto code = app::run_script(*steps))
    return *code;
  // The steps ran out: the app stays, with its windows, until it is ended.
  for (;;)
    ::pause();
}
