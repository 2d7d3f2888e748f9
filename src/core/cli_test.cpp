#include "core/cli.h"

#include <gtest/gtest.h>

namespace kestrovan::core {
namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out = {"kestrovan-streamer"};
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos)
      end = line.size();
    if (end > pos)
      out.emplace_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

Cli parse_ok(std::string_view line) {
  auto result = parse_command_line(words(line));
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << line << " was refused: " << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

ParseExit parse_exit(std::string_view line) {
  auto result = parse_command_line(words(line));
  if (auto* exit = std::get_if<ParseExit>(&result))
    return *exit;
  ADD_FAILURE() << line << " was accepted";
  return {};
}

template <class T>
T command_of(std::string_view line) {
  Cli cli = parse_ok(line);
  if (!cli.command || !std::holds_alternative<T>(*cli.command)) {
    ADD_FAILURE() << line << " did not give the expected subcommand";
    return T{};
  }
  return std::get<T>(*cli.command);
}

TEST(CliTest, NoArgumentsGiveAnEmptyCli) {
  EXPECT_EQ(parse_ok(""), Cli{});
}

TEST(CliTest, GlobalOptionsAreAcceptedAnywhere) {
  EXPECT_EQ(parse_ok("--log-file /l run"), parse_ok("run --log-file /l"));
  EXPECT_EQ(parse_ok("--config /c pin status"), parse_ok("pin status --config /c"));
  EXPECT_EQ(parse_ok("pin --settings /s set --stdin"), parse_ok("--settings /s pin set --stdin"));
  Cli cli = parse_ok("run --config /c --settings /s --log-file /l");
  EXPECT_EQ(cli.config, std::filesystem::path("/c"));
  EXPECT_EQ(cli.settings, std::filesystem::path("/s"));
  EXPECT_EQ(cli.log_file, std::filesystem::path("/l"));
}

TEST(CliTest, SubcommandsReadTheirOptions) {
  EXPECT_EQ(command_of<cmd::Run>("run"), cmd::Run{});
  EXPECT_EQ(command_of<cmd::Run>("run --server https://h --name PC --codec vp9-444 --audio-out "
                                 "CABLE --tray --protected-state"),
            (cmd::Run{"https://h", "PC", CodecChoice::Vp9With444, "CABLE", true, true}));
  EXPECT_EQ(command_of<cmd::InstallAutostart>("install-autostart").codec, std::nullopt);
  EXPECT_EQ(command_of<cmd::InstallAutostart>("install-autostart --elevated --codec av1"),
            (cmd::InstallAutostart{true, std::nullopt, CodecChoice::Av1, std::nullopt}));
  EXPECT_EQ(command_of<cmd::Enroll>("enroll --server s --user u"), (cmd::Enroll{"s", "u", {}}));
  EXPECT_EQ(command_of<cmd::Pair>("pair --server s --yes"), (cmd::Pair{"s", {}, true}));
  EXPECT_EQ(command_of<cmd::Setup>("setup --quiet --per-user"), (cmd::Setup{{}, true, true}));
  EXPECT_EQ(command_of<cmd::LockHelper>("lock-helper --pipe p --session 0 --broker-pid 4294967295"),
            (cmd::LockHelper{"p", 0, 4294967295u}));
  EXPECT_EQ(command_of<cmd::MachineSetup>("machine-setup --server s --for-user S-1-5 --keep-pid 9"),
            (cmd::MachineSetup{"s", "S-1-5", 9u}));
  EXPECT_EQ(command_of<cmd::Uninstall>("uninstall --quiet --machine-step --keep-pid 3"),
            (cmd::Uninstall{true, true, 3u}));
  EXPECT_EQ(command_of<cmd::Uninstall>(
                "uninstall --quiet --machine-step --for-user S-1-5-21 --keep-pid 3"),
            (cmd::Uninstall{true, true, 3u, "S-1-5-21"}));
  EXPECT_EQ(command_of<cmd::AppIcon>("app-icon --aumid A!b --out o.png"),
            (cmd::AppIcon{std::nullopt, "A!b", "o.png"}));
  EXPECT_EQ(command_of<cmd::AppIcon>("app-icon --command c --aumid a --out o"),
            (cmd::AppIcon{"c", "a", "o"}));
  EXPECT_EQ(command_of<cmd::ProgramFacts>("program-facts C:\\x.exe").path, "C:\\x.exe");
  EXPECT_EQ(command_of<cmd::ConsoleMode>("console-mode --pid 0 --quick-edit-off --restore 487"),
            (cmd::ConsoleMode{0, true, 487u, false}));
  EXPECT_EQ(command_of<cmd::Pin>("pin set --stdin").command, PinCommand(pin::Set{true}));
  EXPECT_EQ(command_of<cmd::Pin>("pin forget-phones").command, PinCommand(pin::ForgetPhones{}));
  EXPECT_TRUE(parse_ok("lock-service").command);
  EXPECT_TRUE(parse_ok("example-settings").command);
}

TEST(CliTest, EverySubcommandParsesUnderItsOwnName) {
  const char* lines[] = {"lock-service",
                         "lock-helper --pipe p --session 1 --broker-pid 2",
                         "enroll --server s --user u",
                         "pair --server s",
                         "run",
                         "install-autostart",
                         "uninstall-autostart",
                         "codec-check",
                         "setup",
                         "machine-setup --server s --for-user u",
                         "uninstall",
                         "pin clear",
                         "allow-direct-access",
                         "disallow-direct-access",
                         "fix-firewall",
                         "list-apps",
                         "example-settings",
                         "app-icon --command c --out o",
                         "program-facts p",
                         "console-mode --pid 1"};
  for (size_t i = 0; i < std::size(lines); ++i) {
    Cli cli = parse_ok(lines[i]);
    ASSERT_TRUE(cli.command) << lines[i];
    EXPECT_EQ(cli.command->index(), i) << lines[i];
    EXPECT_EQ(subcommand_name(*cli.command), words(lines[i])[1]);
  }
}

TEST(CliTest, InvalidCommandLinesAreRefusedOnStandardErrorWithExitCode2) {
  const char* refused[] = {
      "run --codec VP9",
      "run --codec hevc",
      "app-icon --out o",
      "console-mode --pid 4294967296",
      "console-mode --pid 0x10",
      "lock-helper --pipe p --session -1 --broker-pid 1",
      "program-facts --path p",
      "pair --name n",
      "enroll --server s",
      "enroll --user u",
      "machine-setup --server s",
      "machine-setup --for-user u",
      "pair --server s -y",
      "bogus",
      "run extra",
      "--log-file a run --log-file b",
      "install-autostart --codec Auto",
      "-h",
      "run --version",
      "-V",
  };
  for (const char* line : refused) {
    ParseExit exit = parse_exit(line);
    EXPECT_EQ(exit.exit_code, kUsageExitCode) << line;
    EXPECT_TRUE(exit.out.empty()) << line;
    EXPECT_NE(exit.err.find("error: "), std::string::npos) << line << ": " << exit.err;
  }
}

TEST(CliTest, PinAloneAnswersWithItsHelp) {
  ParseExit exit = parse_exit("pin");
  EXPECT_EQ(exit.exit_code, kUsageExitCode);
  EXPECT_NE(exit.err.find("forget-phones"), std::string::npos);
  EXPECT_NE(exit.err.find("(the tray's \"Forget remembered phones…\")"), std::string::npos);
  EXPECT_EQ(exit.err.find("error: "), std::string::npos);
}

TEST(CliTest, VersionAndHelpGoToStandardOutputWithExitCode0) {
  ParseExit version = parse_exit("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kestrovan-streamer 0.5.11\n");
  EXPECT_TRUE(version.err.empty());

  ParseExit help = parse_exit("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, cli_help_text());
  EXPECT_TRUE(help.err.empty());

  ParseExit run_help = parse_exit("run --help");
  EXPECT_EQ(run_help.exit_code, 0);
  EXPECT_NE(run_help.out.find("--audio-out AUDIO_OUT"), std::string::npos);
  for (CodecChoice choice : kCodecChoices) {
    EXPECT_NE(run_help.out.find("  " + std::string(codec_choice_name(choice)) + ": "),
              std::string::npos);
  }
  EXPECT_NE(run_help.out.find("--codec CODEC=auto"), std::string::npos);
}

TEST(CliTest, HelpLinesAreWrappedAtOneHundredColumns) {
  for (const char* line : {"--help", "run --help", "setup --help", "pin --help"}) {
    const std::string help = parse_exit(line).out;
    size_t width = 0;
    for (char c : help) {
      if (c == '\n') {
        width = 0;
      } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
        EXPECT_LE(++width, 100u) << line;
      }
    }
  }
}

TEST(CliTest, HelpListsTheVisibleSubcommandsInOrderAndHidesTheRest) {
  const std::string help = cli_help_text();
  size_t last = 0;
  for (const char* name :
       {"enroll", "pair", "run", "install-autostart", "uninstall-autostart", "codec-check", "setup",
        "uninstall", "pin", "allow-direct-access", "disallow-direct-access", "fix-firewall",
        "list-apps", "example-settings"}) {
    size_t at = help.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  for (const char* hidden : {"lock-service", "lock-helper", "machine-setup", "app-icon",
                             "program-facts", "console-mode"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  for (const char* global : {"--config CONFIG", "--settings SETTINGS", "--log-file LOG_FILE"})
    EXPECT_NE(help.find(global), std::string::npos) << global;

  EXPECT_EQ(parse_exit("run --help").out.find("--protected-state"), std::string::npos);
  const std::string uninstall_help = parse_exit("uninstall --help").out;
  EXPECT_EQ(uninstall_help.find("--machine-step"), std::string::npos);
  EXPECT_EQ(uninstall_help.find("--keep-pid"), std::string::npos);
}

TEST(CliTest, CodecValuesHaveTheirNamesAndNoAliases) {
  const char* names[] = {"auto", "av1", "vp9", "vp9-444", "vp9-lossless"};
  for (size_t i = 0; i < kCodecChoices.size(); ++i) {
    EXPECT_EQ(codec_choice_name(kCodecChoices[i]), names[i]);
    EXPECT_EQ(codec_choice_from_name(names[i]), kCodecChoices[i]);
  }
  EXPECT_EQ(codec_choice_from_name("AV1"), std::nullopt);
  EXPECT_EQ(default_codec_text(), "auto");
}

}  // namespace
}  // namespace kestrovan::core
