#include "install/update_steps.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "apps/signers.h"
#include "install/testing/install_test_support.h"
#include "platform/sim/testing/test_programs.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

std::optional<std::string> signer_accepted(const fs::path&, const fs::path&) {
  return std::nullopt;
}

std::string refusal_of(const fs::path& target, const std::string& update) {
  try {
    hub::replace_after_update_at({target, false}, update, "https://hub", signer_accepted);
  } catch (const Error& e) {
    return e.joined();
  }
  return "replaced";
}

// A new program that removes its own file (as an antivirus program would) is ended before the
// old program is put back in its place.
TEST(UpdateWithInstallSteps, ANewProgramWhoseFileGoesIsEndedAndTheOldOneComesBack) {
  platform::sim::TestMachine machine;
  hub::install_update_install_steps(update_install_steps());
  const fs::path folder = machine.root() / "install";
  const fs::path target = folder / "KestrovanAgent.exe";
  write_text(target, "old program");
  const fs::path pid_file = folder / "new.pid";
  const std::string update = "#!/bin/sh\necho $$ > " + pid_file.string() + ".tmp\nmv " +
                             pid_file.string() + ".tmp " + pid_file.string() +
                             "\nrm -f \"$0\"\nexec sleep 60\n";
  EXPECT_EQ(refusal_of(target, update),
            "the new program was removed (an antivirus program, most likely); staying on this "
            "version");
  hub::install_update_install_steps({});
  EXPECT_EQ(read_text(target), "old program");
  EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.old"));
  EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.new"));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

// A new program that ends at once: the old one is back; a fresh target only loses the update.
TEST(UpdateWithInstallSteps, ANewProgramThatEndsAtOnceIsTakenAway) {
  platform::sim::TestMachine machine;
  hub::install_update_install_steps(update_install_steps());
  const fs::path folder = machine.root() / "install";
  const fs::path target = folder / "KestrovanAgent.exe";
  write_text(target, "old program");
  const std::string quits = "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(refusal_of(target, quits),
            "the new program ended as soon as it started; staying on this version");
  EXPECT_EQ(read_text(target), "old program");
  fs::remove(target);
  EXPECT_EQ(refusal_of(target, quits),
            "the new program ended as soon as it started; staying on this version");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.old"));
  hub::install_update_install_steps({});
}

// Real signed program files: an update signed like the installed program passes the signer
// check (and then fails as no program here), one signed by an untrusted key or changed after
// signing is refused and its saved file removed.
TEST(UpdateWithInstallSteps, TheUpdatesSignerMustBeTheInstalledProgramsOwn) {
  platform::sim::TestMachine machine;
  if (!platform::sim::windows_toolchain_present())
    GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
  platform::sim::ProgramBuilder builder(machine.root() / "build");
  const fs::path plain = builder.build("plain.exe");
  ASSERT_FALSE(plain.empty());
  const auto ours = builder.make_signer("/O=Kestrovan/CN=Kestrovan Test");
  const auto stranger = builder.make_signer("/CN=Stranger");
  machine.trust_root(ours.certificate);
  const fs::path installed = builder.sign(plain, ours, "installed.exe");
  const fs::path same = builder.sign(plain, ours, "same.exe");
  const fs::path other = builder.sign(plain, stranger, "other.exe");
  auto broken = platform::sim::read_bytes(same);
  broken[0x400] ^= 0x01;

  const fs::path folder = machine.root() / "install";
  const fs::path target = folder / "KestrovanAgent.exe";
  const auto bytes_text = [](const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  const auto refused = [&](const std::string& update) {
    fs::create_directories(folder);
    fs::copy_file(installed, target, fs::copy_options::overwrite_existing);
    std::string why;
    try {
      hub::replace_after_update_at({target, false}, update, "https://hub",
                                   &apps::check_update_signature);
    } catch (const Error& e) {
      why = e.joined();
    }
    EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.new"));
    EXPECT_EQ(platform::sim::read_bytes(target), platform::sim::read_bytes(installed));
    return why;
  };
  hub::install_update_install_steps(update_install_steps());
  EXPECT_TRUE(refused(bytes_text(platform::sim::read_bytes(other)))
                  .ends_with("the update has no signature Windows trusts (WinVerifyTrust "
                             "0x800b0109); not installed"));
  EXPECT_TRUE(refused(bytes_text(broken)).starts_with("this program is signed by "));
  // Signed like the installed program: it gets past the check; a PE file does not run here, so
  // the old program comes back.
  EXPECT_EQ(refused(bytes_text(platform::sim::read_bytes(same))).find("signed"), std::string::npos);
  hub::install_update_install_steps({});
}

}  // namespace
}  // namespace kestrovan::install
