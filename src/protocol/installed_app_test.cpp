#include "protocol/installed_app.h"

#include <gtest/gtest.h>

namespace kestrovan::protocol {
namespace {

// An app whose size (compact JSON length + 1) is exactly `size` bytes, grown through its name.
InstalledApp app_of_size(uint64_t size, std::string icon = "") {
  InstalledApp app{"id", "", std::nullopt, "c", {}, std::nullopt, std::nullopt, "e",
                   Source::AppPaths, std::nullopt};
  if (!icon.empty()) app.icon = icon;
  uint64_t base = installed_app_json_len(app);
  app.name.assign(size - base, 'n');
  return app;
}

std::vector<size_t> page_sizes(const std::vector<std::vector<InstalledApp>>& pages) {
  std::vector<size_t> out;
  for (const auto& p : pages) out.push_back(p.size());
  return out;
}

TEST(InstalledApps, SizeIsTheCompactTextPlusOne) {
  InstalledApp bare{"a", "b", std::nullopt, "c", {}, std::nullopt, std::nullopt, "d",
                    Source::StartMenu, std::nullopt};
  const std::string text = R"({"id":"a","name":"b","command":"c","exe":"d","source":"start_menu"})";
  EXPECT_EQ(encode_installed_app(bare), text);
  EXPECT_EQ(installed_app_json_len(bare), text.size() + 1);
  EXPECT_EQ(installed_app_json_len(app_of_size(1000)), 1000u);
}

TEST(InstalledApps, PagingKeepsEachPageWithinItsBudget) {
  EXPECT_EQ(page_sizes(paged_installed_apps({})), (std::vector<size_t>{0}));
  EXPECT_EQ(page_sizes(paged_installed_apps(std::vector(164, app_of_size(1000)))),
            (std::vector<size_t>{163, 1}));
  EXPECT_EQ(page_sizes(paged_installed_apps({app_of_size(100000), app_of_size(100000)})),
            (std::vector<size_t>{1, 1}));
  // Exactly the largest size fits a fresh page alone; one byte more loses the icon.
  auto pages = paged_installed_apps({app_of_size(100), app_of_size(163584)});
  EXPECT_EQ(page_sizes(pages), (std::vector<size_t>{1, 1}));
  auto iconic = app_of_size(163585, "aWNvbg==");
  pages = paged_installed_apps({iconic});
  ASSERT_EQ(page_sizes(pages), (std::vector<size_t>{1}));
  EXPECT_FALSE(pages[0][0].icon);
  // Too large even without its icon: left out, and the answer is one empty page.
  EXPECT_EQ(page_sizes(paged_installed_apps({app_of_size(200000), app_of_size(170000)})),
            (std::vector<size_t>{0}));
}

}  // namespace
}  // namespace kestrovan::protocol
