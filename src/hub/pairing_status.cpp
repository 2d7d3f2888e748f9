#include "hub/pairing_status.h"

#include <atomic>

namespace kestrovan::hub {
namespace {

class QuietStatus final : public PairingEvents {
 public:
  void show_pairing_code(const std::string&,
                         int64_t,
                         const std::string&,
                         const std::string&) override {}
  void paired(const std::string&) override {}
  void changed() override {}
  void audit(const std::filesystem::path&, std::string_view, std::string_view) override {}
};

QuietStatus g_quiet;
std::atomic<PairingEvents*> g_status{nullptr};

}  // namespace

PairingEvents& pairing_status() {
  PairingEvents* status = g_status.load();
  return status ? *status : g_quiet;
}

void set_pairing_status(PairingEvents* status) {
  g_status.store(status);
}

}  // namespace kestrovan::hub
