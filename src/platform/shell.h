// The shell family. Its operations are added as the program needs them.
#pragma once

namespace kestrovan::platform {

class Shell {
 public:
  virtual ~Shell() = default;
};

}  // namespace kestrovan::platform
