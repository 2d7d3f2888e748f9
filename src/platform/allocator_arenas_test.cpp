// The allocator's arena bound, in a child process of its own (the bound is the process's, and
// arenas made before it stay): eight threads that live at once each allocate, with and without
// the bound.
#include "platform/allocator_arenas.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kestrovan::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define KESTROVAN_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KESTROVAN_OWN_ALLOCATOR 1
#endif
#endif

#ifndef KESTROVAN_OWN_ALLOCATOR
// The arenas a child made for eight threads alive at once, or -1.
int arenas_for_eight_threads(bool bounded) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (bounded && !bound_allocator_arenas(kProgramAllocatorArenas))
      ::_exit(100);
    std::barrier all(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&all] {
        all.arrive_and_wait();  // all eight alive before any allocates
        std::vector<void*> blocks;
        for (int k = 0; k < 64; ++k)
          blocks.push_back(std::malloc(512));
        all.arrive_and_wait();
        for (void* b : blocks)
          std::free(b);
      });
    }
    for (auto& t : threads)
      t.join();
    ::_exit(allocator_arena_count());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}
#endif

TEST(AllocatorArenas, TheBoundHoldsForThreadsAliveAtOnce) {
#ifdef KESTROVAN_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator has no glibc arenas";
#else
  if (std::getenv("MALLOC_ARENA_MAX"))
    GTEST_SKIP() << "MALLOC_ARENA_MAX is set";
  const int free_arenas = arenas_for_eight_threads(false);
  const int bounded_arenas = arenas_for_eight_threads(true);
  EXPECT_GT(free_arenas, kProgramAllocatorArenas)
      << "without the bound each thread takes an arena of its own";
  EXPECT_GE(bounded_arenas, 1);
  EXPECT_LE(bounded_arenas, kProgramAllocatorArenas);
#endif
}

}  // namespace
}  // namespace kestrovan::platform
