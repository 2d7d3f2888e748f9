// The input family on the simulated machine. Every injected record goes to input.log, inserted
// or not, one JSON line each with the machine-wide `seq` kept in desktop/windows.json:
//   {"seq":41,"t":1843211,"by":5120,"desktop":"Default","kind":"mouse","dx":0,"dy":0,
//    "data":0,"flags":"0x1","inserted":true,"cursor":[960,540],"under":"0x10012",
//    "fg":"0x10012","fg_pid":4711}
// (keys carry "vk", "scan" and "flags"). Nothing is inserted while another desktop than Default
// is the input desktop (session.json "input_desktop"); an inserted record is the machine's last
// input, which the foreground lock and GetLastInputInfo go by.
//
// Not modelled yet: what inserted input does (pointer moves, clicks, keys reaching windows), the
// caller's own thread desktop (always Default here) and the input.send fault.
#pragma once

#include <filesystem>

#include "platform/input.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimInput final : public Input {
 public:
  explicit SimInput(std::filesystem::path root);
  uint32_t send(std::span<const InputRecord> records) override;

 private:
  DesktopStore store_;
  CachedJsonFile session_;
};

}  // namespace kestrovan::platform::sim
