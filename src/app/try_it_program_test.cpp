// The README's "Try it", as tools/try-it runs it: a simulated PC arranged with `kestrovan-sim`
// (one monitor, an app copied under Program Files whose window paints a pattern), the app
// configured in streamer.toml by its Windows path, the desktop looked at with `kestrovan-sim show
// --png`, `list-apps`, then `run` against the hub double with headless Chromium as the phone. It
// writes desktop.png and the first picture Chromium decoded (first-picture.png) into
// $KESTROVAN_TRY_IT_OUT (else a folder of the machine) and prints the session's timeline.
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/testing/built_program.h"
#include "app/testing/viewer_test_harness.h"
#include "protocol/base64.h"

namespace kestrovan {
namespace {

using hub::testing::ChromiumViewer;
using hub::testing::StreamerUnderTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using app::testing::run_built;

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Seconds since midnight (UTC) of a log line's time stamp ("2026-12-28T09:07:52.088473Z ..."),
// none for a line without one.
std::optional<double> seconds_of_day(const std::string& line) {
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (line.size() < 27 || line[10] != 'T' ||
      std::sscanf(line.c_str() + 11, "%d:%d:%lf", &hours, &minutes, &seconds) != 3)
    return std::nullopt;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

double now_seconds_of_day() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(now).count();
  return seconds - 86400.0 * static_cast<double>(static_cast<int64_t>(seconds / 86400.0));
}

// The log from `from` (seconds of the day) to `to`: the session's and the app's lines, each with
// its time since `from`.
std::string timeline(const std::string& log, double from, double to) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = seconds_of_day(line);
    if (!at || *at < from || *at > to)
      continue;
    const size_t text = line.find_first_not_of(' ', 27);
    if (text == std::string::npos || line.compare(text, 5, "DEBUG") == 0 ||
        line.find(" kestrovan::ice") != std::string::npos ||
        line.find(" webrtc::") != std::string::npos)
      continue;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%+8.0f ms  ", (*at - from) * 1000.0);
    out += stamp + line.substr(text) + "\n";
  }
  return out;
}

TEST(TryIt, AnAppUnderProgramFilesIsStreamedToChromium) {
  KESTROVAN_REQUIRE_CHROMIUM_PEER();
  StreamerUnderTest pc;
  const fs::path root = pc.root();
  fs::path out = root / "try-it";
  if (const char* wanted = std::getenv("KESTROVAN_TRY_IT_OUT"); wanted && *wanted)
    out = wanted;
  fs::create_directories(out);
  const std::string sim = "src/platform/sim/tools/kestrovan-sim";

  // 1. The machine: one monitor, and the app copied under Program Files with its script.
  auto [code, text] = run_built(sim, R"(monitor set '{"rect":[0,0,1920,1080],"scale":100}')");
  ASSERT_EQ(code, 0) << text;
  const fs::path folder = root / "drive_c/Program Files/Acme Paint";
  fs::create_directories(folder);
  fs::copy_file(std::string(KESTROVAN_BINARY_DIR) + "/src/platform/sim/tools/kestrovan-sim-app",
                folder / "acme.exe", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "acme.exe.sim.json")
      << R"({"steps": [{"window": {"class": "AcmeMain", "title": "Acme Paint",)"
      << R"( "frame": [200, 150, 1000, 750], "content": {"kind": "pattern"}}}]})"
      << "\n";

  // 2. streamer.toml names it as a Windows user writes it.
  pc.add_settings(
      "[[apps.list]]\nname = \"Acme Paint\"\ncommand = 'C:\\Program Files\\Acme "
      "Paint\\acme.exe'\n");

  // 3. The desktop before: the shell's taskbar only.
  std::tie(code, text) = run_built(sim, "show --png " + quoted(out / "desktop.png"));
  ASSERT_EQ(code, 0) << text;

  // 4. `run`, and the app as `list-apps` shows it.
  pc.start();
  ASSERT_TRUE(pc.connect());
  const uint64_t app = pc.app_id("Acme Paint");
  ASSERT_NE(app, 0u) << pc.log_tail();
  const std::string list_apps = "list-apps --settings " + quoted(root / "streamer.toml") +
                                " --config " + quoted(pc.config_path());
  std::tie(code, text) = run_built("src/app/kestrovan-streamer", list_apps);
  ASSERT_EQ(code, 0) << text;
  std::printf("[try-it] list-apps before the session:\n%s", text.c_str());
  EXPECT_NE(text.find("not running"), std::string::npos) << text;

  // 5. A viewer asks for it: the app starts and Chromium decodes its window.
  ChromiumViewer viewer(pc);
  ASSERT_TRUE(viewer.ready());
  const double asked = now_seconds_of_day();
  pc.request_session(app);
  ASSERT_TRUE(viewer.run_until(
      [&] {
        return viewer.saw("channelOpen", "label", "input") &&
               !viewer.input_events("frame_size").empty();
      },
      60s))
      << pc.log_tail();
  // The page's video element, asked until it holds a picture.
  nlohmann::json picture;
  const auto give_up = std::chrono::steady_clock::now() + hub::testing::scaled(30s);
  while (picture.is_null() && std::chrono::steady_clock::now() < give_up) {
    const size_t seen = viewer.events.size();
    viewer.send({{"cmd", "picture"}});
    (void)viewer.run_until(
        [&] {
          for (size_t i = seen; i < viewer.events.size(); ++i) {
            if (viewer.events[i].value("event", "") != "picture")
              continue;
            if (viewer.events[i].value("width", 0) > 0)
              picture = viewer.events[i];
            return true;
          }
          return false;
        },
        5s);
    if (picture.is_null())
      (void)viewer.run_until([] { return false; }, 200ms);
  }
  ASSERT_FALSE(picture.is_null()) << pc.log_tail();
  const double decoded = now_seconds_of_day();
  const auto png = protocol::base64_decode(picture.value("png", ""));
  ASSERT_TRUE(png && png->size() > 8);
  std::ofstream(out / "first-picture.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

  std::tie(code, text) = run_built("src/app/kestrovan-streamer", list_apps);
  ASSERT_EQ(code, 0) << text;
  std::printf("[try-it] list-apps while it is streamed:\n%s", text.c_str());
  EXPECT_NE(text.find("Acme Paint"), std::string::npos) << text;

  std::printf("[try-it] the session's timeline (from the viewer's request):\n%s",
              timeline(pc.log(), asked, decoded).c_str());
  std::printf("%+8.0f ms  Chromium holds its first decoded picture, %dx%d\n",
              (decoded - asked) * 1000.0, picture.value("width", 0), picture.value("height", 0));
  std::printf(
      "[try-it] the desktop before the session: %s\n[try-it] the first decoded picture: %s\n",
      (out / "desktop.png").c_str(), (out / "first-picture.png").c_str());
  std::fflush(stdout);
  pc.end_session("viewer left");
  (void)viewer.run_until([&] { return pc.logged("session: session ended id="); }, 20s);
  EXPECT_EQ(pc.stop(), 0);
}

}  // namespace
}  // namespace kestrovan
