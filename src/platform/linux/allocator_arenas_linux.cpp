// glibc's arenas: M_ARENA_MAX bounds how many it makes; malloc_info's report lists each.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/allocator_arenas.h"

namespace kestrovan::platform {

bool bound_allocator_arenas(int arenas) {
  // MALLOC_ARENA_MAX in the environment is the user's choice and stays.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr)
    return false;
  return mallopt(M_ARENA_MAX, arenas) == 1;
}

int allocator_arena_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr)
    return 0;
  const bool told = malloc_info(0, out) == 0;
  std::fclose(out);
  int count = 0;
  if (told) {
    // One "<heap nr=" element per arena.
    const std::string_view report(text, size);
    for (size_t at = report.find("<heap nr="); at != std::string_view::npos;
         at = report.find("<heap nr=", at + 1))
      ++count;
  }
  std::free(text);
  return count;
}

}  // namespace kestrovan::platform
