#include "core/choice_helpers.h"

#include <gtest/gtest.h>

namespace kestrovan::core {
namespace {

struct Rec {
  int id = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool framed = false;
  bool owned_or_tool = false;
};

std::optional<int> largest(std::vector<Rec> recs) {
  const auto r = largest_window_over_300x200(std::span<const Rec>(recs));
  return r ? std::optional<int>(r->id) : std::nullopt;
}

TEST(ChoiceHelpers, LargestWindowOver300x200) {
  EXPECT_EQ(largest({{1, 300, 200, true}}), 1);
  EXPECT_EQ(largest({{1, 299, 1000, true}}), std::nullopt);
  EXPECT_EQ(largest({{1, 800, 600, true, true}}), std::nullopt);
  EXPECT_EQ(largest({{1, 1920, 1080, false}, {2, 400, 300, true}}), 2);
  EXPECT_EQ(largest({{1, 400, 300, true}, {2, 300, 400, true}}), 2);
  EXPECT_EQ(largest({}), std::nullopt);
}

TEST(ChoiceHelpers, FirstCandidateMatchPrefersKindOverPreference) {
  struct C {
    std::optional<uint8_t> kind;
    bool preferred;
  };
  const std::vector<C> cands = {{2, true}, {1, false}, {std::nullopt, true}, {0, false}};
  auto check = [](const C& c) { return c.kind; };
  auto pref = [](const C& c) { return c.preferred; };
  // The kind-2 candidate loses despite its preference bit; of equal keys the later wins.
  EXPECT_EQ(first_candidate_match<C>(cands, check, pref), 3u);
  const std::vector<C> only_rejected = {{std::nullopt, true}};
  EXPECT_EQ(first_candidate_match<C>(only_rejected, check, pref), std::nullopt);
}

TEST(ChoiceHelpers, ShellStartedProcess) {
  const std::vector<ProcessEntry> entries = {
      {"app.exe", 50, 10, 4},    // known with start time 0
      {"APP.EXE", 90, 11, 4},    //
      {"app.exe", 70, 12, 4},    // the earliest new one
      {"app.exe", 20, 13, 4},    // before the start
      {"app.exe", 0, 14, 4},     // unknown start time
      {"app.exe", 60, 15, 9},    // another parent
      {"other.exe", 55, 16, 4},  //
      {"app.exe", 65, 4, 4},     // its own parent
  };
  const std::vector<KnownProcess> known = {{0, 10}};
  const auto found = shell_started_process(entries, 4, "App.exe", 30, known);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, 12u);
  EXPECT_FALSE(shell_started_process(entries, 4, "none.exe", 30, known));
}

TEST(ChoiceHelpers, HintVersionRange) {
  struct C {
    std::string exe;
    std::optional<std::string> version;
  };
  protocol::WindowHint hint;
  hint.exe = "game.exe";
  hint.version_min = "2.0";
  hint.version_max = "2.0";
  auto matches = [](const protocol::WindowHint& h, const C& c) { return c.exe == h.exe; };
  auto version = [](const C& c) { return c.version; };
  const std::vector<C> cands = {
      {"game.exe", std::nullopt}, {"x.exe", "2.0"}, {"game.exe", "2.0.0"}};
  EXPECT_EQ(hints_matching_version<C>(hint, cands, matches, version), 2u);
  hint.version_max = "1.9";
  EXPECT_EQ(hints_matching_version<C>(hint, cands, matches, version), std::nullopt);
  hint.version_min.reset();
  hint.version_max.reset();
  EXPECT_EQ(hints_matching_version<C>(hint, cands, matches, version), 0u);
}

TEST(ChoiceHelpers, CandidateFacts) {
  const std::vector<WindowId> cands = {0x10, 0x20};
  const std::vector<ParentPair> pairs = {{5, 4}, {4, 3}};
  const auto facts = candidate_window_facts<WindowId>(
      cands, pairs, [](WindowId w) { return w; },
      [](WindowId w) { return w == 0x10 ? std::optional<uint32_t>(5) : std::nullopt; },
      [](WindowId w) { return w == 0x20; });
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].ancestors, (std::vector<uint32_t>{4, 3}));
  EXPECT_FALSE(facts[0].console);
  EXPECT_FALSE(facts[1].ancestors);
  EXPECT_TRUE(facts[1].console);
}

}  // namespace
}  // namespace kestrovan::core
