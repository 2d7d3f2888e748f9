// Tests: a JSON read's outcome as one text to compare.
#pragma once

#include <string>

#include "protocol/json_read.h"

namespace kestrovan::protocol {

// The read's error message, or "<ok>" when it succeeded.
template <class T>
std::string error_of(const json::ReadResult<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message;
}

}  // namespace kestrovan::protocol
