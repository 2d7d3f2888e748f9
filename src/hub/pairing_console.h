// The console side of pairing: showing a new pairing code and asking the person at the PC
// whether it may join an account. Texts follow the process's UI language. Output goes to
// standard output; answers come from standard input through the platform layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/http_bodies.h"

namespace kestrovan::hub {

// "123 456" for "123456": the first three bytes, a blank and the rest when the code is longer
// than 3 bytes and its fourth byte starts a character; the code unchanged otherwise.
std::string pairing_code_display(std::string_view code);

// Prints the code with its advice, logs "pairing code" and puts the code on the status board.
void console_pairing_code(const protocol::PairingStarted& started);

// Asks `question` (whether this PC may join an account, in the process's language) on the
// console; no when standard input is no terminal, on a read error, or when the answer came at or
// after `limit`. Blocking.
bool console_pair_confirm(std::string_view question, std::chrono::nanoseconds limit);

// Whether a typed answer means yes: "y", "yes", "예" or "네" after trimming and ASCII lower-casing.
bool is_yes_answer(std::string_view line);

}  // namespace kestrovan::hub
