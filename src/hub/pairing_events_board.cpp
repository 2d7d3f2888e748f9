#include "hub/pairing_events_board.h"

#include "hub/audit_append.h"
#include "hub/pairing_status.h"
#include "hub/status_board.h"

namespace kestrovan::hub {
namespace {

class BoardPairingEvents final : public PairingEvents {
 public:
  void show_pairing_code(const std::string& display,
                         int64_t expires_at,
                         const std::string& label,
                         const std::string& detail) override {
    // The board keeps only the code's digits for pairing-now.json.
    status_show_pairing_code(display, expires_at, label, detail);
  }
  void paired(const std::string& owner) override {
    write_pairing_now(PairingPaired{owner});
    status_changed();
  }
  void changed() override { status_changed(); }
  void audit(const std::filesystem::path& folder,
             std::string_view kind,
             std::string_view detail) override {
    append_audit_event(folder, kind, std::nullopt, std::string(detail));
  }
};

}  // namespace

void install_board_pairing_events() {
  // Lives for the rest of the process: the sink may be called from any thread until exit.
  static BoardPairingEvents events;
  set_pairing_status(&events);
}

}  // namespace kestrovan::hub
