// The file-name part of a path text, as Windows and the host both write paths ('\' or '/' between
// components), without touching the file system.
#pragma once

#include <string_view>

namespace kestrovan {

// The text after the last '\' or '/' (all of it when there is none).
constexpr std::string_view file_name_of(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace kestrovan
