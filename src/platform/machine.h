// The machine family. Its operations are added as the program needs them.
#pragma once

namespace kestrovan::platform {

class Machine {
 public:
  virtual ~Machine() = default;
};

}  // namespace kestrovan::platform
