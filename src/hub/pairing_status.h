// What pairing, update offers and sign-out tell the rest of the program: the status board (a new
// pairing code, the paired state, a change its listener should see) and the audit log. The
// program installs the real board and audit log here; until then a quiet default keeps nothing.
// Thread-safe: the installed sink is called from any thread and must lock on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::hub {

class PairingEvents {
 public:
  virtual ~PairingEvents() = default;
  // A new code: the display form ("123 456"), its expiry (Unix seconds), the status label and
  // the detail line.
  virtual void show_pairing_code(const std::string& display,
                                 int64_t expires_at,
                                 const std::string& label,
                                 const std::string& detail) = 0;
  // The PC joined `owner`'s account (pairing-now.json's paired state), then the listener is told.
  virtual void paired(const std::string& owner) = 0;
  // Tells the status board's change listener (the tray redraws).
  virtual void changed() = 0;
  // Appends one audit event (`kind`, such as "pc_signed_out", and its detail) to the audit log in
  // `folder`.
  virtual void audit(const std::filesystem::path& folder,
                     std::string_view kind,
                     std::string_view detail) = 0;
};

// The installed sink, or the quiet default. `status` must outlive its use; null restores the
// default.
PairingEvents& pairing_status();
void set_pairing_status(PairingEvents* status);

}  // namespace kestrovan::hub
