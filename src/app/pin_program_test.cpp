// The real kestrovan-streamer binary's `pin` subcommand over a temporary --config (the outside
// checks of its files, its prompts on a terminal and its forgetting beside another process are in
// tests/peers/pin_command_peer.py).
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ran {
  int code = -1;
  std::string out, err;
};

class PinProgramTest : public ::testing::Test {
 protected:
  Ran pin(const std::string& args, std::string_view input = "") {
    const fs::path in = machine_.root() / "in.txt", out = machine_.root() / "out.txt",
                   err = machine_.root() / "err.txt";
    std::ofstream(in, std::ios::binary) << input;
    const std::string line = std::string(KESTROVAN_BINARY_DIR) +
                             "/src/app/kestrovan-streamer --config " + config_.string() + " pin " +
                             args + " <" + in.string() + " >" + out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  }

  platform::sim::TestMachine machine_;
  fs::path dir_ = machine_.root() / "cfg";
  fs::path config_ = dir_ / "streamer.json";
};

TEST_F(PinProgramTest, SetStatusAndClearTwice) {
  Ran ran = pin("status");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "pin: off\nfailures: 0\nremembered_phones: 0\n");

  ran = pin("set --stdin", "582093\r\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "PIN set. Kept in " + (dir_ / "direct").string() + "\n");
  const std::string stored = read_file(dir_ / "direct" / "pin.json");
  EXPECT_TRUE(stored.starts_with("{\n  \"v\": 1,\n  \"salt\": \"")) << stored;

  for (const char* refused : {"123456\r\n", "", "58209x\n"}) {
    ran = pin("set --stdin", refused);
    EXPECT_EQ(ran.code, 1) << refused;
    EXPECT_TRUE(ran.err.starts_with("Error: a PIN ")) << ran.err;
    EXPECT_EQ(read_file(dir_ / "direct" / "pin.json"), stored);
  }
  ran = pin("set", "582093\n");
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Error: give the PIN on a terminal, or on stdin with --stdin\n");

  EXPECT_EQ(pin("clear").out, "PIN turned off.\n");
  EXPECT_EQ(pin("clear").out, "There was no PIN.\n");
  const std::string audit = read_file(dir_ / "direct" / "audit.log");
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2) << audit;
  EXPECT_NE(audit.find("\"pc_pin_set\""), std::string::npos);
  EXPECT_NE(audit.find("\"pc_pin_cleared\""), std::string::npos);
  EXPECT_EQ(audit.find("582093"), std::string::npos);
  EXPECT_EQ(pin("forget-phones").out, "Forgot 0 remembered phone(s).\n");
  EXPECT_EQ(pin("phones").out, "");
}

}  // namespace
}  // namespace kestrovan
