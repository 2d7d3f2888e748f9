// The real program's codec-check: the machine's facts, three real measurement rounds (or the
// simulated hardware encoder's trial) and codec-choice.json beside the pairing file, read back by
// python's json module.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
  int code = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void need(const char* program) {
  if (fs::exists(program))
    return;
  if (std::getenv("CI"))
    FAIL() << program << " is missing";
  GTEST_SKIP() << "no " << program;
}

class CodecCheck : public ::testing::Test {
 protected:
  CodecCheck() { fs::create_directories(dir_); }

  Ran run(const std::string& prefix = "") {
    const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
    const std::string line = prefix + " " + std::string(KESTROVAN_BINARY_DIR) +
                             "/src/app/kestrovan-streamer --config " + config().string() +
                             " --log-file " + log().string() + " codec-check >" + out.string() +
                             " 2>" + err.string();
    const auto began = std::chrono::steady_clock::now();
    const int status = std::system(line.c_str());
    Ran ran;
    ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The log's console copy shares standard output; its lines begin with their time.
    std::istringstream lines(read_file(out));
    for (std::string l; std::getline(lines, l);) {
      if (!(l.size() > 4 && l[4] == '-' && std::isdigit(static_cast<unsigned char>(l[0]))))
        ran.out += l + "\n";
    }
    ran.err = read_file(err);
    return ran;
  }
  fs::path config() const { return dir_ / "streamer.json"; }
  fs::path kept() const { return dir_ / "codec-choice.json"; }
  fs::path log() const { return dir_ / "streamer.log"; }

  // python's reading of the file: the keys in their order and the types of the values.
  void check_file_with_python(const std::string& decision) {
    need("/usr/bin/python3");
    const std::string script = R"(
import json, sys
d = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: (dict(p), [k for k, _ in p]))
top, keys = d
assert keys == ["fingerprint", "decision", "hardware_encoder", "measurement", "decided_at"], keys
fp, fkeys = top["fingerprint"]
assert fkeys == ["cpu", "logical_cores", "adapters", "av1_hardware_encoder", "encoder"], fkeys
assert isinstance(fp["cpu"], str) and type(fp["logical_cores"]) is int
for a, akeys in fp["adapters"]:
    assert akeys == ["vendor_id", "device_id", "description"], akeys
assert top["decision"] == sys.argv[2], top["decision"]
assert type(top["decided_at"]) is int and top["decided_at"] > 1700000000
if top["measurement"] is not None:
    m, mkeys = top["measurement"]
    assert mkeys == ["width", "height", "threads", "median_ms", "keyframe_ms", "frames"], mkeys
    assert (m["width"], m["height"]) == (1920, 1080), m
    assert type(m["frames"]) is int and m["frames"] >= 2, m
    assert type(m["median_ms"]) is float and type(m["keyframe_ms"]) is float, m
    assert top["hardware_encoder"] is None
else:
    assert isinstance(top["hardware_encoder"], str)
assert not open(sys.argv[1]).read().endswith("\n")
)";
    const fs::path py = dir_ / "check.py";
    std::ofstream(py) << script;
    const std::string line =
        "/usr/bin/python3 " + py.string() + " " + kept().string() + " " + decision;
    EXPECT_EQ(std::system(line.c_str()), 0) << read_file(kept());
  }

  platform::sim::TestMachine machine_;
  fs::path dir_ = machine_.root() / "cfg";
};

TEST_F(CodecCheck, MeasuresThisMachineOnTwoProcessors) {
  need("/usr/bin/taskset");
  const Ran ran = run("/usr/bin/taskset -c 0,1");
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_GE(ran.took, std::chrono::milliseconds(1800));  // three rounds of at least 600 ms
  const std::string facts =
      "GPU: Simulated display adapter (vendor 1234, device 1111)\n"
      "AV1 hardware encoder: none\n"
      "Encoder: libaom 3.6.0 / measurement 2\n";
  EXPECT_TRUE(ran.out.starts_with("CPU: ")) << ran.out;
  EXPECT_NE(ran.out.find(" (2 logical cores)\n" + facts), std::string::npos) << ran.out;
  const std::string tail = ran.out.substr(ran.out.find(facts) + facts.size());
  EXPECT_TRUE(tail.starts_with("AV1 in software: measured ") ||
              tail.starts_with("VP9: AV1 in software too slow: "))
      << tail;
  EXPECT_NE(tail.find(" ms/frame (1920x1080, "), std::string::npos) << tail;
  EXPECT_TRUE(tail.ends_with(" ms; limit 16 ms)\nKept in " + kept().string() + "\n")) << tail;
  check_file_with_python(tail.starts_with("AV1") ? "av1-software" : "vp9");
}

TEST_F(CodecCheck, TheHardwareEncoderWhenItPassesItsTrial) {
  machine_.write_json(
      "desktop/monitors.json",
      {{"adapters", {{{"description", "Sim GPU"}, {"vendor", "0xabcd"}, {"device", "0x00ef"}}}},
       {"monitors", {{{"rect", {0, 0, 3840, 2160}}}}}});
  machine_.write_json(
      "desktop/encoders.json",
      json::array({{{"adapter", 0}, {"name", "Kestrovan Sim AV1"}, {"vendor_id", "VEN_1234"}}}));
  const Ran ran = run();
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("\nGPU: Sim GPU (vendor abcd, device 00ef)\n"
                         "AV1 hardware encoder: Kestrovan Sim AV1 (VEN_1234)\n"
                         "Encoder: libaom 3.6.0 / measurement 2\n"
                         "AV1 by hardware: Kestrovan Sim AV1 (VEN_1234)\n"
                         "Kept in " +
                         kept().string() + "\n"),
            std::string::npos)
      << ran.out << read_file(log());
  check_file_with_python("av1-hardware");

  // An encoder that never asks for a picture fails its trial: measured in software instead.
  machine_.write_json("desktop/encoders.json",
                      json::array({{{"adapter", 0},
                                    {"name", "Kestrovan Sim AV1"},
                                    {"vendor_id", "VEN_1234"},
                                    {"knobs", {{"never_needs_input", true}}}}}));
  const Ran fallback = run();
  ASSERT_EQ(fallback.code, 0) << fallback.err;
  EXPECT_NE(fallback.out.find(" ms/frame (1920x1080, "), std::string::npos) << fallback.out;
  EXPECT_NE(read_file(log()).find("the hardware AV1 encoder (Kestrovan Sim AV1 (VEN_1234)) did "
                                  "not work: the hardware AV1 encoder did not ask for a frame: "
                                  "nothing in 200 ms. Measuring AV1 in software instead"),
            std::string::npos)
      << read_file(log());
}

// A configuration folder that cannot be written: the decision is not kept, and the command says
// so instead of "Kept in". As root a read-only mount of the folder, in a mount namespace of its
// own, stands in for the folder's rights.
TEST_F(CodecCheck, AFolderThatCannotBeWrittenFailsTheCommand) {
  const fs::path log_elsewhere = machine_.root() / "codec-check.log";
  const fs::path out = machine_.root() / "out.txt", err = machine_.root() / "err.txt";
  std::string prefix;
  if (::geteuid() == 0) {
    need("/usr/bin/unshare");
    const std::string d = dir_.string();
    prefix = "/usr/bin/unshare -m sh -c 'mount --bind " + d + " " + d +
             " && mount -o remount,bind,ro " + d + " && exec \"$0\" \"$@\"'";
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const std::string line = prefix + " " + std::string(KESTROVAN_BINARY_DIR) +
                           "/src/app/kestrovan-streamer --config " + config().string() +
                           " --log-file " + log_elsewhere.string() + " codec-check >" +
                           out.string() + " 2>" + err.string();
  const int status = std::system(line.c_str());
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << read_file(err);
  EXPECT_EQ(read_file(out).find("Kept in"), std::string::npos) << read_file(out);
  EXPECT_NE(read_file(out).find("CPU: "), std::string::npos) << read_file(out);
  const std::string error = read_file(err);
  EXPECT_TRUE(
      error.starts_with("Error: could not keep the codec decision in " + kept().string() + ": "))
      << error;
  EXPECT_FALSE(fs::exists(kept()));
}

}  // namespace
}  // namespace kestrovan
