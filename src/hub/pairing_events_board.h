// The program's sink for what pairing, update offers and sign-out report: the process-wide status
// board (and through it pairing-now.json) and the audit log.
#pragma once

namespace kestrovan::hub {

// Installs the board-backed sink for the life of the process (set_pairing_status).
void install_board_pairing_events();

}  // namespace kestrovan::hub
