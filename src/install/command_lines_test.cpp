#include "install/command_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install/testing/install_test_support.h"
#include "platform/command_line.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScratchFolder;
using testing::tool_present;
using testing::write_text;

TEST(CommandLines, QuotingOfOneArgument) {
  const struct {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"C:\\A\\b.exe", "C:\\A\\b.exe"},
      {"", "\"\""},
      {"C:\\Program Files\\X\\", "\"C:\\Program Files\\X\\\\\""},
      {"--server", "--server"},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a \\\\\"b", "\"a \\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_command_line_arg(c.arg), c.quoted) << c.arg;
}

// Every argument comes back from the command line exactly (the splitter reads the rules that
// CommandLineToArgvW reads), and the quoting is the one Python's subprocess.list2cmdline gives.
TEST(CommandLines, QuotingRoundTripsAndMatchesPython) {
  if (!tool_present("python3"))
    GTEST_SKIP() << "needs python3";
  // Arguments of the documented CommandLineToArgvW examples ("abc" d e, a\\b d"e f"g h,
  // a\\\"b c d, a\\\\"b c" d e), and awkward ones.
  const std::vector<std::string> args = {"abc",        "d",
                                         "e",          "a\\\\b",
                                         "de fg",      "h",
                                         "a\\\"b",     "c",
                                         "a\\\\b c",   "",
                                         " ",          "\\",
                                         "\\\\",       "\"",
                                         "\\\"",       "C:\\Program Files\\X\\",
                                         "x\ty\\",     "trailing\\ \\",
                                         "\"quoted\"", "ünïcode ☃",
                                         "100%",       "a&b|c"};
  const std::string line =
      command_line_text("C:\\Program Files\\Kestrovan\\KestrovanAgent.exe", args);
  const auto split = platform::split_command_line(line);
  ASSERT_EQ(split.size(), args.size() + 1);
  EXPECT_EQ(split[0], "C:\\Program Files\\Kestrovan\\KestrovanAgent.exe");
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(split[i + 1], args[i]) << i;

  ScratchFolder dir;
  write_text(dir.path() / "args.json", nlohmann::json(args).dump());
  const std::string command =
      "/usr/bin/python3 -c 'import json, subprocess, sys; "
      "args = json.load(open(sys.argv[1])); "
      "json.dump([subprocess.list2cmdline([a]) for a in args], open(sys.argv[2], \"w\"))' '" +
      (dir.path() / "args.json").string() + "' '" + (dir.path() / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto python = nlohmann::json::parse(read_text(dir.path() / "out.json"));
  ASSERT_EQ(python.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(quote_command_line_arg(args[i]), python[i].get<std::string>()) << args[i];
}

TEST(CommandLines, LogonCommandText) {
  const LogonCommand command{"C:\\Users\\a b\\AppData\\Local\\Programs\\Kestrovan\\Kestrovan.exe",
                             {"run", "--server", "https://hub.example"}};
  EXPECT_EQ(command_line_text(command),
            "\"C:\\Users\\a b\\AppData\\Local\\Programs\\Kestrovan\\Kestrovan.exe\" run --server "
            "https://hub.example");
  EXPECT_EQ(command_line_text("C:\\k.exe", {}), "C:\\k.exe");
}

// Real program files: a window program and a console program built by mingw-w64, and the ways a
// file falls short of a PE header.
TEST(CommandLines, SubsystemOfRealProgramFiles) {
  if (!tool_present("x86_64-w64-mingw32-gcc"))
    GTEST_SKIP() << "needs gcc-mingw-w64-x86-64";
  ScratchFolder dir;
  write_text(dir.path() / "main.c", "int main(void) { return 0; }\n");
  const auto build = [&](const char* flags, const char* name) {
    const std::string command = "x86_64-w64-mingw32-gcc " + std::string(flags) + " -o '" +
                                (dir.path() / name).string() + "' '" +
                                (dir.path() / "main.c").string() + "'";
    return std::system(command.c_str()) == 0;
  };
  ASSERT_TRUE(build("-mwindows", "gui.exe"));
  ASSERT_TRUE(build("-mconsole", "console.exe"));
  EXPECT_EQ(*read_pe_subsystem(dir.path() / "gui.exe"), kSubsystemWindowsGui);
  EXPECT_EQ(*read_pe_subsystem(dir.path() / "console.exe"), kSubsystemWindowsConsole);

  const std::string program = read_text(dir.path() / "console.exe");
  const uint32_t pe = static_cast<uint8_t>(program[0x3c]) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(program[0x3d])) << 8);
  std::string not_mz = program;
  not_mz[0] = 'N';
  std::string far_header = program;
  far_header[0x3c] = '\x88';  // e_lfanew 5000: beyond the bytes read
  far_header[0x3d] = '\x13';
  const struct {
    const char* name;
    std::string bytes;
  } short_of_pe[] = {
      {"63.exe", program.substr(0, 63)},
      {"nomz.exe", not_mz},
      {"cut.exe", program.substr(0, pe + 0x5d)},
      {"far.exe", far_header},
      {"empty.exe", ""},
  };
  for (const auto& c : short_of_pe) {
    write_text(dir.path() / c.name, c.bytes);
    const auto read = read_pe_subsystem(dir.path() / c.name);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, std::nullopt) << c.name;
  }
  // Exactly to e_lfanew + 0x5E the subsystem is there.
  write_text(dir.path() / "exact.exe", program.substr(0, pe + 0x5e));
  EXPECT_EQ(*read_pe_subsystem(dir.path() / "exact.exe"), kSubsystemWindowsConsole);

  const auto missing = read_pe_subsystem(dir.path() / "missing.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "reading " + (dir.path() / "missing.exe").string());
}

// A little-endian ELF file whose one note segment holds `notes`.
std::string elf_with_notes(const std::string& notes) {
  std::string f(64 + 56, '\0');
  f.replace(0, 4,
            "\x7f"
            "ELF");
  f[4] = 2;  // 64-bit
  f[5] = 1;  // little-endian
  f[6] = 1;
  const auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      f[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0x10, 2, 2);   // ET_EXEC
  put(0x20, 64, 8);  // e_phoff
  put(0x34, 64, 2);  // e_ehsize
  put(0x36, 56, 2);  // e_phentsize
  put(0x38, 1, 2);   // e_phnum
  put(64, 4, 4);     // PT_NOTE
  put(64 + 8, f.size(), 8);
  put(64 + 32, notes.size(), 8);
  return f + notes;
}

std::string note(const std::string& name_with_nul, uint32_t type, const std::string& desc) {
  std::string n;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      n += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  u32(static_cast<uint32_t>(name_with_nul.size()));
  u32(static_cast<uint32_t>(desc.size()));
  u32(type);
  n += name_with_nul;
  n.append((4 - name_with_nul.size() % 4) % 4, '\0');
  n += desc;
  n.append((4 - desc.size() % 4) % 4, '\0');
  return n;
}

// This build's program files are ELF files; the launcher's note says it stands for a window
// program.
TEST(CommandLines, SubsystemNoteOfElfPrograms) {
  const std::string kestrovan(kSubsystemNoteName, sizeof(kSubsystemNoteName));
  const std::string gui("\x02\x00\x00\x00", 4);
  const struct {
    const char* what;
    std::string bytes;
    std::optional<uint16_t> subsystem;
  } cases[] = {
      {"the note", elf_with_notes(note(kestrovan, kSubsystemNoteType, gui)), 2},
      {"after a GNU note",
       elf_with_notes(note(std::string("GNU\0", 4), 3, std::string(20, 'x')) +
                      note(kestrovan, kSubsystemNoteType, std::string("\x03\x00\x00\x00", 4))),
       3},
      {"another type", elf_with_notes(note(kestrovan, 7, gui)), std::nullopt},
      {"another name", elf_with_notes(note(std::string("Kestrova\0", 9), 1, gui)), std::nullopt},
      {"a note cut short", elf_with_notes(note(kestrovan, kSubsystemNoteType, gui)).substr(0, 144),
       std::nullopt},
      {"no segments", elf_with_notes("").substr(0, 64), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = std::as_bytes(std::span(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(pe_subsystem_of(bytes), c.subsystem) << c.what;
  }

  // A program linked by the system's compiler with the note, and this test program without.
  if (!tool_present("cc"))
    GTEST_SKIP() << "needs a C compiler";
  ScratchFolder dir;
  write_text(dir.path() / "launcher.c",
             "__asm__(\".section .note.kestrovan,\\\"a\\\",@note\\n.p2align 2\\n"
             ".long 10\\n.long 4\\n.long 1\\n.asciz \\\"Kestrovan\\\"\\n.p2align 2\\n"
             ".long 2\\n.previous\\n\");\n"
             "int main(void) { return 0; }\n");
  const std::string command = "cc -o '" + (dir.path() / "Kestrovan.exe").string() + "' '" +
                              (dir.path() / "launcher.c").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(*read_pe_subsystem(dir.path() / "Kestrovan.exe"), kSubsystemWindowsGui);
  EXPECT_EQ(*read_pe_subsystem("/proc/self/exe"), std::nullopt);
}

}  // namespace
}  // namespace kestrovan::install
