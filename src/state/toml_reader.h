// The TOML reader: parses a whole document into a tree of values with spans (toml_value.h).
//
// Pure function of its input; keeps no state and may run on any thread. The text must be UTF-8;
// invalid UTF-8 is a syntax error. Nesting of arrays and inline tables, and the number of parts of
// one key, are limited to kMaxDepth so that hostile input cannot exhaust the stack.
#pragma once

#include <string_view>

#include "base/result.h"
#include "state/toml_value.h"

namespace kestrovan::state::toml {

inline constexpr int kMaxDepth = 128;

enum class Grammar : uint8_t {
  V1_1,  // TOML 1.1: newlines, comments and a trailing comma in inline tables; \e and \xHH
         // escapes; times without seconds
  V1_0,  // TOML 1.0, for comparing with readers of that version
};

// Parses `text`; the root table spans the whole text. Syntax errors carry a span and the text.
Result<Value, Error> parse(std::string_view text, Grammar grammar = Grammar::V1_1);

}  // namespace kestrovan::state::toml
