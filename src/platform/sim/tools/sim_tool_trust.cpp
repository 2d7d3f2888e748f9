// kestrovan-sim trust add CERT.pem: the machine trusts CERT.pem as a root of code signatures.
#include <fstream>
#include <iterator>

#include "platform/sim/machine_root.h"
#include "platform/sim/sim_signatures.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {

int trust_command(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "add")
    return fail(kBadArgument, "usage: trust add CERT.pem");
  std::ifstream in(args[1], std::ios::binary);
  if (!in)
    return fail(kRefused, "cannot read " + args[1]);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  if (!add_trusted_root(machine_root(), pem))
    return fail(kRefused, args[1] + " holds no PEM certificate");
  return kDone;
}

}  // namespace kestrovan::platform::sim::tool
