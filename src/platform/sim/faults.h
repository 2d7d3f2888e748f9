// Armed faults (faults.json under the machine root), shared by every process of the machine:
//   [{"point":"desktop.zorder","match":{"window":"0x10012"},"error":"0x5","after":3,"times":1}]
// An instrumented call takes the first fault at its point whose "match" members all equal the
// call's own facts. "after" skips that many matching calls, "times" counts the fault down (it is
// removed at 0; without "times" it stays armed), both under the root lock so processes share the
// counts. A missing faults.json costs one stat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrovan::platform::sim {

struct SimFault {
  std::string point;
  std::optional<int32_t> error;     // the call fails with this code
  std::optional<int64_t> delay_ms;  // the call is this late
  std::optional<int64_t> hang_ms;   // the call blocks this long
  nlohmann::json fields;            // the whole fault, for point-specific members
};

// (name, value) facts of one call, e.g. {"window", "0x10012"}, {"pid", "4711"}. A fault's match
// value equals a fact when its text (or, for a number, its decimal form) is the same.
using FaultFacts = std::vector<std::pair<std::string, std::string>>;

// False when no fault can be armed (faults.json is missing): a caller may skip gathering its
// facts. A missing file is stat'ed again only once its folder's watch tells of a change, so an
// unarmed call mostly costs no system call.
bool faults_may_be_armed(const std::filesystem::path& root);

std::optional<SimFault> take_fault(const std::filesystem::path& root,
                                   std::string_view point,
                                   const FaultFacts& facts = {});

// A code written as a number or as a "0x..." text.
std::optional<int32_t> fault_code(const nlohmann::json& value);

}  // namespace kestrovan::platform::sim
