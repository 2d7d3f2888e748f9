// The probe's input mode as a separate process on the simulated machine, with python3 checking
// what reached the machine: the pointer's absolute coordinates (computed again from the virtual
// screen) and the text the app window received.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "media/testing/input_test_support.h"

namespace kestrovan::media {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Reads input.log and windows.json of the machine root in argv[1]; argv[2] is the app window.
constexpr const char* kCheck = R"PY(
import json, sys
root, app = sys.argv[1], sys.argv[2]
lines = [json.loads(l) for l in open(root + "/input.log")]
at = [i for i, l in enumerate(lines) if l["kind"] == "mouse" and l["flags"] == "0xc001"]
moves = [lines[i] for i in at]
def absolute(p, first, size):
    last = max(size - 1, 0)
    d = min(max(p - first, 0), last)
    return (d * 65535 + max(last, 1) // 2) // max(last, 1)
# The region is 100,100,900,700 and the viewer pointed at its middle: pixel 500,400 of 1920x1080.
assert moves[0]["dx"] == absolute(500, 0, 1920), moves[0]
assert moves[0]["dy"] == absolute(400, 0, 1080), moves[0]
# Each line tells where the pointer was as its record came: the next one finds it moved.
assert moves[0]["inserted"] and lines[at[0] + 1]["cursor"] == [500, 400], lines[at[0] + 1]
received = [json.loads(l) for l in open(root + "/received.log") if l.strip()]
text = "".join(r.get("text", "") for r in received if r["window"] == app)
assert text == "Hi\n", repr(text)
print("ok")
)PY";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InputProbe, TheViewersInputReachesTheMachine) {
  if (!std::filesystem::exists(kPython)) {
    ASSERT_EQ(std::getenv("CI"), nullptr) << "python3 is needed";
    GTEST_SKIP() << "no python3";
  }
  testing_support::InputMachine f;
  f.other({300, 300, 700, 500}, true);
  const auto inputs = f.m.root() / "inputs.jsonl";
  std::ofstream(inputs) << R"({"type":"mouse_move","x":0.5,"y":0.5})"
                           "\n"
                        << R"({"type":"mouse_button","x":0.5,"y":0.5,"button":"left","down":true})"
                           "\n"
                        << R"({"sleep_ms":5})"
                           "\n"
                        << R"({"type":"mouse_button","x":0.5,"y":0.5,"button":"left","down":true})"
                           "\n"
                        << R"({"type":"text","text":"Hi\n"})"
                           "\n";
  const auto out = f.m.root() / "probe.out";
  const std::string command = fmt::format(
      "'{}' input --window {:#x} --region 100,100,900,700 --inputs '{}' >'{}' 2>/dev/null",
      KESTROVAN_MEDIA_PROBE, f.app, inputs.string(), out.string());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  EXPECT_EQ(read_all(out), "input_refused covered\n");

  const auto script = f.m.root() / "check.py";
  std::ofstream(script) << kCheck;
  const auto checked = f.m.root() / "check.out";
  const int py = std::system(fmt::format("{} '{}' '{}' {:#x} >'{}' 2>&1", kPython, script.string(),
                                         f.m.root().string(), f.app, checked.string())
                                 .c_str());
  EXPECT_EQ(py, 0) << read_all(checked);
}

}  // namespace
}  // namespace kestrovan::media
