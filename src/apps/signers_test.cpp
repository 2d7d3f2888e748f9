#include "apps/signers.h"

#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"
#include "platform/sim/testing/test_programs.h"
#include "state/testing/test_folder.h"

namespace kestrovan::apps {
namespace {

namespace fs = std::filesystem;
using platform::sim::ProgramBuilder;
using platform::sim::TestSigner;

TEST(SignerName, TheFirstCommonNameOfASubject) {
  struct Case {
    const char* subject;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"CN=Example, Inc., O=Example", "Example, Inc."},
      {"O=Example, CN=\"Example, Inc.\"", "Example, Inc."},
      {"CN=\"Doe, John\", O=Doe", "Doe, John"},
      {"CN=\"Unclosed, quote", "Unclosed, quote"},
      {"CN=Acme, OU=Tools, O=Acme Ltd", "Acme"},
      // ", " before a long attribute name or one with a space is part of the name.
      {"CN=A, longattribute=x", "A, longattribute=x"},
      {"CN=A, B C=x, O=Z", "A, B C=x"},
      {"CN=  Spaced  ", "Spaced"},
      {"CN=, O=Empty", std::nullopt},
      {"CN=\"\"", std::nullopt},
      {"O=No Common Name", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(signer_name_of_subject(c.subject), c.name) << c.subject;
}

class SignedPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::sim::windows_toolchain_present())
      GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
    b_.emplace(machine_.root() / "build");
    plain_ = b_->build("plain.exe");
    ASSERT_FALSE(plain_.empty());
    example_ = b_->make_signer("/O=Example/CN=Example, Inc.");
    ASSERT_FALSE(example_.certificate.empty());
    signed_ = b_->sign(plain_, example_, "signed.exe");
    ASSERT_FALSE(signed_.empty());
    machine_.trust_root(example_.certificate);
  }
  fs::path copy_with_flipped_byte(const fs::path& from, const std::string& name) {
    auto bytes = platform::sim::read_bytes(from);
    bytes[0x400] ^= 0x01;
    platform::sim::write_bytes(b_->folder() / name, bytes);
    return b_->folder() / name;
  }

  platform::sim::TestMachine machine_;
  std::optional<ProgramBuilder> b_;
  fs::path plain_, signed_;
  TestSigner example_;
};

TEST_F(SignedPrograms, SignerOfTheFileOrItsCatalogElseNone) {
  auto signer = authenticode_signer({signed_});
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->subject, "CN=\"Example, Inc.\", O=Example");
  EXPECT_EQ(signer->thumbprint.size(), 40u);
  EXPECT_EQ(program_signer(signed_), "Example, Inc.");

  const fs::path flipped = copy_with_flipped_byte(signed_, "flipped.exe");
  EXPECT_EQ(authenticode_signer({flipped}).error(), "WinVerifyTrust 0x80096010");
  EXPECT_EQ(program_signer(flipped), std::nullopt);
  EXPECT_EQ(authenticode_signer({plain_}).error(), "WinVerifyTrust 0x800b0100");
  EXPECT_EQ(authenticode_signer({b_->folder() / "missing.exe"}).error(),
            "WinVerifyTrust 0x80070002");
  EXPECT_EQ(catalog_signer(plain_).error(), "in no catalog");
  // A file that does not open: the open's own error text.
  const auto unopened = catalog_signer(b_->folder() / "missing.exe").error();
  EXPECT_FALSE(unopened.starts_with("WinVerifyTrust") || unopened == "in no catalog") << unopened;

  // A program signed through a catalog: its catalog's publisher.
  machine_.add_signature_entry(
      {{"path", plain_.string()},
       {"catalog",
        {{"subject", "CN=Microsoft Windows, O=Microsoft Corporation, C=US"},
         {"issuer", "CN=Microsoft Windows Production PCA 2011"},
         {"thumbprint", "00"}}}});
  EXPECT_EQ(program_signer(plain_), "Microsoft Windows");
}

TEST_F(SignedPrograms, AnUpdateNeedsTheSameTrustedSignerUnlessThisProgramIsUnsigned) {
  // The same subject from another issuer, another subject, and a signer nobody trusts.
  const TestSigner root_b = b_->make_signer("/CN=Root B");
  const TestSigner other_root = b_->make_signer("/O=Example/CN=Example, Inc.", &root_b);
  const TestSigner other = b_->make_signer("/O=Other/CN=Other Ltd");
  const TestSigner untrusted = b_->make_signer("/CN=Nobody");
  machine_.trust_root(root_b.certificate);
  machine_.trust_root(other.certificate);
  const fs::path same = b_->sign(plain_, example_, "same.exe");
  const fs::path from_other_root = b_->sign(plain_, other_root, "other-root.exe");
  const fs::path from_other = b_->sign(plain_, other, "other.exe");
  const fs::path from_untrusted = b_->sign(plain_, untrusted, "untrusted.exe");
  const fs::path flipped = copy_with_flipped_byte(signed_, "flipped.exe");
  const fs::path own_flipped = copy_with_flipped_byte(signed_, "own-flipped.exe");
  const fs::path text = b_->folder() / "notes.txt";
  std::ofstream(text) << "not a program";
  const std::string ours = "CN=\"Example, Inc.\", O=Example";

  struct Case {
    const char* what;
    fs::path update, own;
    std::optional<std::string> refusal;  // a prefix of the refusal
  };
  const Case cases[] = {
      {"unsigned PE: any update", from_untrusted, plain_, std::nullopt},
      {"no PE at all: any update", flipped, text, std::nullopt},
      {"the same signer", same, signed_, std::nullopt},
      {"changed after signing", flipped, signed_,
       "this program is signed by " + ours +
           ", and the update has no signature Windows trusts (WinVerifyTrust 0x80096010); not "
           "installed"},
      {"an untrusted root", from_untrusted, signed_,
       "this program is signed by " + ours +
           ", and the update has no signature Windows trusts (WinVerifyTrust 0x800b0109); not "
           "installed"},
      {"an unsigned update", plain_, signed_,
       "this program is signed by " + ours +
           ", and the update has no signature Windows trusts (WinVerifyTrust 0x800b0100); not "
           "installed"},
      {"another subject", from_other, signed_, "the update is signed by CN=Other Ltd, O=Other ("},
      {"the same subject from another issuer", from_other_root, signed_,
       "the update is signed by " + ours + ", issued by CN=Root B ("},
      {"our own check fails otherwise", same, own_flipped,
       "this program's own signature does not check out (WinVerifyTrust 0x80096010); the update "
       "is not installed"},
  };
  for (const Case& c : cases) {
    state::LogCapture logs;
    const auto refusal = check_update_signature(c.update, c.own);
    if (!c.refusal) {
      EXPECT_EQ(refusal, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_TRUE(refusal->starts_with(*c.refusal)) << c.what << ": " << *refusal;
  }
  state::LogCapture logs;
  EXPECT_EQ(check_update_signature(same, plain_), std::nullopt);
  EXPECT_EQ(logs.lines, std::vector<std::string>{
                            "kestrovan_streamer::platform::windows::signature this program is not "
                            "signed (a development build): the update's signer is not checked"});
  logs.lines.clear();
  logs.messages.clear();
  EXPECT_EQ(check_update_signature(same, signed_), std::nullopt);
  EXPECT_EQ(logs.messages, std::vector<std::string>{"the update's signature: Windows trusts it"});

  // A revoked certificate is known to the machine only.
  machine_.add_signature_entry({{"path", same.string()}, {"status", "revoked"}});
  EXPECT_EQ(check_update_signature(same, signed_),
            "this program is signed by " + ours +
                ", and the update has no signature Windows trusts (WinVerifyTrust 0x800b010c); "
                "not installed");
}

}  // namespace
}  // namespace kestrovan::apps
