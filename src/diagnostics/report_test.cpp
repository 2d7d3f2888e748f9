#include "diagnostics/report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/program_file.h"
#include "platform/registry.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::diagnostics {
namespace {

namespace fs = std::filesystem;
using platform::reg_dword;
using platform::reg_string;
using platform::RegHive;

constexpr char kKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() : folder_(machine_.root() / "state") {
    fs::create_directories(folder_);
    paths_ = {folder_ / "streamer.json", folder_ / "streamer.toml"};
    config_.server = "https://hub.test/";
    config_.streamer_id = *protocol::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    config_.token = "tk-9f2c7d1e-secret";
    config_.name = "Den PC";
  }
  std::string report(const std::optional<fs::path>& log,
                     uint64_t log_budget = 1'572'864,
                     uint64_t setup_budget = 262'144) {
    return diagnostics_report_text(facts_, paths_, log, config_, log_budget, setup_budget);
  }

  platform::sim::TestMachine machine_;
  fs::path folder_;
  state::ConfigPaths paths_;
  state::StreamerConfig config_;
  SystemFacts facts_{"0.5.11", "-", false, "Windows 11 Pro (build 22631)", {"GPU (10de:2504)"},
                     "Ready"};
};

TEST_F(ReportTest, WindowsLineFromTheRegistry) {
  struct Case {
    std::optional<std::string> build, product, display;
    std::optional<uint32_t> ubr;
    std::string line;
  };
  const Case cases[] = {
      {"22631", "Windows 10 Pro", "23H2", 2861, "Windows 11 Pro 23H2 (build 22631.2861)"},
      {"19045", "Windows 10 Home", "22H2", std::nullopt, "Windows 10 Home 22H2 (build 19045)"},
      {"+22000", "Windows 10 Pro", std::nullopt, 1, "Windows 11 Pro (build +22000.1)"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Windows (build )"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"CurrentBuildNumber", "ProductName", "DisplayVersion", "UBR"})
      machine_.set_registry_value(RegHive::LocalMachine, kKey, name, {});
    if (c.build)
      machine_.set_registry_value(RegHive::LocalMachine, kKey, "CurrentBuildNumber",
                                  reg_string(*c.build));
    if (c.product)
      machine_.set_registry_value(RegHive::LocalMachine, kKey, "ProductName",
                                  reg_string(*c.product));
    if (c.display)
      machine_.set_registry_value(RegHive::LocalMachine, kKey, "DisplayVersion",
                                  reg_string(*c.display));
    if (c.ubr)
      machine_.set_registry_value(RegHive::LocalMachine, kKey, "UBR", reg_dword(*c.ubr));
    EXPECT_EQ(windows_line(), c.line);
  }
  // A value longer than the 256-unit buffer is not read.
  machine_.set_registry_value(RegHive::LocalMachine, kKey, "ProductName",
                              reg_string(std::string(256, 'x')));
  EXPECT_EQ(windows_version_value("ProductName"), std::nullopt);
  machine_.set_registry_value(RegHive::LocalMachine, kKey, "ProductName",
                              reg_string(std::string(255, 'x')));
  EXPECT_EQ(windows_version_value("ProductName"), std::string(255, 'x'));
}

TEST_F(ReportTest, SmallTextHelpers) {
  EXPECT_EQ(adapter_report_line({0x10de, 0x2504, "NVIDIA GeForce RTX 3060"}),
            "NVIDIA GeForce RTX 3060 (10de:2504)");
  EXPECT_EQ(adapter_report_line({0x8086, 0x12345, "Intel"}), "Intel (8086:12345)");
  EXPECT_EQ(encode_clipboard_settings({false, 4096}), R"({"enabled":false,"max_bytes":4096})");
  EXPECT_EQ(rotated_log_name("/x/streamer.log"), fs::path("/x/streamer.log.1"));
  EXPECT_EQ(server_without_user_info("https://u:p@hub.test/"), "https://hub.test/");
  EXPECT_EQ(server_without_user_info("https://hub.test/a@b"), "https://hub.test/a@b");
  EXPECT_EQ(server_without_user_info("u:p@hub.test"), "hub.test");
  EXPECT_EQ(quoted_form("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u{1}")");
}

TEST_F(ReportTest, LogTailsCutAtALineStartAcrossTheRotatedFile) {
  const fs::path log = folder_ / "streamer.log";
  write_file(rotated_log_name(log), "old one\nold two\n");
  write_file(log, "new one\nnew two\n");
  const std::vector<fs::path> files = {rotated_log_name(log), log};
  EXPECT_EQ(log_tail(files, 1000), "old one\nold two\nnew one\nnew two\n");
  // 20 bytes: 4 of the rotated file ("two\n"), cut, so its partial line goes.
  EXPECT_EQ(log_tail(files, 20), "new one\nnew two\n");
  EXPECT_EQ(log_tail(files, 24), "new one\nnew two\n");  // cut: what precedes a line feed goes
  EXPECT_EQ(log_tail(files, 25), "old two\nnew one\nnew two\n");
  // The budget runs out exactly at the newer file: the older one only tells that it was cut.
  EXPECT_EQ(log_tail(files, 16), "new two\n");
  EXPECT_EQ(log_tail({folder_ / "missing.log", log}, 16), "new one\nnew two\n");
  write_file(log, "ab\xff\n");
  EXPECT_EQ(log_tail({log}, 100), "ab\xef\xbf\xbd\n");
}

TEST_F(ReportTest, ReportLayoutWithoutALogFile) {
  config_.server = "https://u:p@hub.test/";
  const std::string text = report(std::nullopt);
  EXPECT_EQ(text.find("u:p"), std::string::npos);
  EXPECT_EQ(text.find(config_.token), std::string::npos);
  EXPECT_TRUE(text.starts_with("Kestrovan diagnostics\nmade: unix "));
  const std::string tail =
      "version: 0.5.11\nprogram sha256: -\ninstalled: false\n"
      "windows: Windows 11 Pro (build 22631)\ngraphics: GPU (10de:2504)\nstatus: Ready\n\n"
      "== streamer.json ==\nserver: https://hub.test/\n"
      "pc id: 0f8fad5b-d9cb-469f-a165-70867728950e\nname: Den PC\n"
      "(its token is not included)\n\n"
      "== managed.json ==\n(none)\n\n"
      "== streamer.toml ==\n"
      "close on disconnect: Launched, grace 5 s, reconnect wait 120 s, launch timeout 60 s, "
      "local apps: 0\n"
      "clipboard: {\"enabled\":true,\"max_bytes\":1048576}\n\n"
      "== codec-choice.json ==\n(none)\n\n"
      "== log (last 1536 KB) ==\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

TEST_F(ReportTest, ReportWithLogsFilesAndBrokenSettings) {
  const fs::path logs = machine_.root() / "logs";
  write_file(logs / "streamer.log",
             "INFO connected to wss://hub.test/ws?token=tk-9f2c7d1e-secret&name=Den\n");
  write_file(logs / "setup.log", "setup C:\\Users\\bob\\Downloads\\setup.exe\n");
  write_file(paths_.settings_file, "[apps]\nclose_on_disconnect = 3\n");
  write_file(folder_ / "codec-choice.json", "{\"codec\":\"av1\"}");
  write_file(
      folder_ / "managed.json",
      R"({"apps":[{"id":7,"name":"Game \"X\"","command":"C:\\Games\\x.exe","args":["--secret-arg"],)"
      R"("match_exe":null,"match_title":null,"launch_timeout_secs":30}],)"
      R"("policy":{},"open_windows":true,"session_stats":false})");
  const std::string text = report(logs / "streamer.log", 65'536, 70'000);
  EXPECT_EQ(text.find("tk-9f2c7d1e-secret"), std::string::npos);
  EXPECT_NE(
      text.find("\n== log (last 64 KB) ==\nINFO connected to "
                "wss://hub.test/ws?token=[redacted]&name=Den\n\n== setup.log (last 68 KB) ==\n"
                "setup [path]\\setup.exe\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\n== streamer.toml ==\n(cannot be read: "), std::string::npos) << text;
  EXPECT_NE(text.find("\n== codec-choice.json ==\n{\"codec\":\"av1\"}\n\n"), std::string::npos);
  const auto managed = text.find("\n== managed.json ==\n");
  ASSERT_NE(managed, std::string::npos) << text;
  EXPECT_NE(
      text.find("open windows: true\nsession stats: false\n"
                "apps: 1 (their paths and arguments are not included)\n"
                "  app 7: \"Game \\\"X\\\"\", exe \"x.exe\", launch timeout Some(30), icon no\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("--secret-arg"), std::string::npos);
  EXPECT_EQ(text.find("lock-service.log"), std::string::npos);  // not installed
}

TEST_F(ReportTest, AnInstalledProgramAddsTheLockServiceLogs) {
  facts_.installed = true;
  const auto folder = core::program_files_install_dir();
  ASSERT_TRUE(folder);
  write_file(*folder / "lock-service.log", "service started\n");
  write_file(rotated_log_name(*folder / "lock-helper.log"), "helper older\n");
  const std::string text = report(std::nullopt);
  EXPECT_TRUE(
      text.ends_with("== log (last 1536 KB) ==\n"
                     "\n== lock-service.log (last 64 KB) ==\nservice started\n"
                     "\n== lock-helper.log (last 64 KB) ==\nhelper older\n"))
      << text;
}

}  // namespace
}  // namespace kestrovan::diagnostics
