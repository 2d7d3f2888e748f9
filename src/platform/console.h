// The console family. Its operations are added as the program needs them.
#pragma once

namespace kestrovan::platform {

class Console {
 public:
  virtual ~Console() = default;
};

}  // namespace kestrovan::platform
