// The tokens family. Its operations are added as the program needs them.
#pragma once

namespace kestrovan::platform {

class Tokens {
 public:
  virtual ~Tokens() = default;
};

}  // namespace kestrovan::platform
