#include "access/block_records.h"

#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/testing/security_test_support.h"

namespace kestrovan::access {
namespace {

using testing::ip;

TEST(BlockRecords, CanonicalFormsOnlyUnmapIpv4MappedAddresses) {
  EXPECT_EQ(canonical_address(ip("::ffff:192.0.2.1")), ip("192.0.2.1"));
  EXPECT_EQ(canonical_address(ip("::1")), ip("::1"));
  EXPECT_EQ(canonical_address(ip("2001:db8::1")), ip("2001:db8::1"));
  EXPECT_EQ(canonical_address(ip("::192.0.2.1")), ip("::192.0.2.1"));  // compatible, not mapped
  EXPECT_EQ(canonical_subject(SubjectAccountFrom{"u", ip("::ffff:192.0.2.1")}),
            Subject(SubjectAccountFrom{"u", ip("192.0.2.1")}));
  EXPECT_EQ(canonical_subject(SubjectIp{ip("::ffff:10.1.2.3")}),
            Subject(SubjectIp{ip("10.1.2.3")}));
  const Subject account = SubjectAccount{"::ffff:192.0.2.1"};
  EXPECT_EQ(canonical_subject(account), account);
}

TEST(BlockRecords, SubjectTextForms) {
  struct Case {
    Subject subject;
    const char* text;
  };
  const Case cases[] = {
      {SubjectAccountFrom{"user1", ip("192.0.2.7")}, "user1@192.0.2.7"},
      {SubjectIp{ip("2001:DB8:0:0:0:0:0:1")}, "2001:db8::1"},
      {SubjectIp{ip("::ffff:192.0.2.1")}, "::ffff:192.0.2.1"},
      {SubjectAccount{"Mixed Case"}, "Mixed Case"},
      {SubjectIp{ip("2001:db8:0:1:1:1:1:1")}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
  };
  for (const Case& c : cases)
    EXPECT_EQ(subject_text(c.subject), c.text);
}

TEST(BlockRecords, EqualityAndHashFollowVariantAndOctets) {
  const Subject a = SubjectIp{ip("192.0.2.1")};
  const Subject mapped = SubjectIp{ip("::ffff:192.0.2.1")};
  const Subject account = SubjectAccount{"192.0.2.1"};
  EXPECT_NE(a, mapped);  // another family
  EXPECT_NE(a, account);
  EXPECT_EQ(a, Subject(SubjectIp{ip("192.0.2.1")}));
  std::unordered_set<Subject> set{a, mapped, account, Subject(SubjectIp{ip("192.0.2.1")})};
  EXPECT_EQ(set.size(), 3u);
}

TEST(BlocksDocument, WritesTwoSpaceIndentWithoutFinalLineFeed) {
  EXPECT_EQ(write_blocks_document({}).value(), "[]");
  const std::vector<Block> blocks = {
      {SubjectIp{ip("192.0.2.1")}, 1700000600, "rate", 1},
      {SubjectAccountFrom{"user1", ip("2001:db8::7")}, -5, "login_account", 4294967295u},
      {SubjectAccount{"a\"b"}, 9, "x", 0},
  };
  EXPECT_EQ(write_blocks_document(blocks).value(),
            "[\n"
            "  {\n"
            "    \"subject\": {\n"
            "      \"Ip\": \"192.0.2.1\"\n"
            "    },\n"
            "    \"until\": 1700000600,\n"
            "    \"rule\": \"rate\",\n"
            "    \"strikes\": 1\n"
            "  },\n"
            "  {\n"
            "    \"subject\": {\n"
            "      \"AccountFrom\": [\n"
            "        \"user1\",\n"
            "        \"2001:db8::7\"\n"
            "      ]\n"
            "    },\n"
            "    \"until\": -5,\n"
            "    \"rule\": \"login_account\",\n"
            "    \"strikes\": 4294967295\n"
            "  },\n"
            "  {\n"
            "    \"subject\": {\n"
            "      \"Account\": \"a\\\"b\"\n"
            "    },\n"
            "    \"until\": 9,\n"
            "    \"rule\": \"x\",\n"
            "    \"strikes\": 0\n"
            "  }\n"
            "]");
  auto back = read_blocks_document(write_blocks_document(blocks).value());
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(back.value(), blocks);
}

TEST(BlocksDocument, ReadsEveryAcceptedForm) {
  const std::vector<Block> expected = {
      {SubjectIp{ip("192.0.2.1")}, 5, "rate", 2},
      {SubjectAccountFrom{"u", ip("::1")}, -1, "authz", 0},
      {SubjectAccount{"acc"}, 0, "", 7},
  };
  // Keys in any order, unknown keys of any nesting skipped, a block as a four-element array,
  // white space anywhere.
  const std::string text = R"( [
    {"strikes": 2, "extra": {"deep": [1, {"x": null}]}, "rule": "rate", "until": 5,
     "subject": {"Ip": "192.0.2.1"}},
    [{"AccountFrom": ["u", "::1"]}, -1, "authz", 0],
    {"subject":{"Account":"acc"},"until":0,"rule":"","strikes":7,"subject2":"x"}
  ]	
)";
  auto read = read_blocks_document(text);
  ASSERT_TRUE(read.ok()) << read.error().joined();
  EXPECT_EQ(read.value(), expected);
  auto empty = read_blocks_document(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(BlocksDocument, RefusesTheWholeDocumentForAnyFault) {
  const std::string good = R"({"subject":{"Ip":"192.0.2.1"},"until":5,"rule":"r","strikes":1})";
  auto doc = [&](const std::string& bad) { return "[" + good + "," + bad + "]"; };
  const std::string cases[] = {
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":5,"rule":"r"})"),  // missing
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":5,"until":6,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":1.5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":9223372036854775808,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":5,"rule":"r","strikes":-1})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":5,"rule":"r","strikes":4294967296})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":5,"rule":"r","strikes":1.0})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":"5","rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2.1"},"until":5,"rule":3,"strikes":1})"),
      doc(R"({"subject":"Ip","until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Host":"x"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2.1","Account":"a"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"AccountFrom":["u","::1","x"]},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"AccountFrom":["u"]},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"AccountFrom":"u@::1"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"192.0.2.01"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":"fe80::1%eth0"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Ip":" 192.0.2.1"},"until":5,"rule":"r","strikes":1})"),
      doc(R"({"subject":{"Account":"a"},"until":5,"rule":"r","strikes":1,"x":"\u00e9)"
          "\xff"
          R"("})"),
      doc(R"([{"Account":"a"},5,"r"])"),
      doc(R"([{"Account":"a"},5,"r",1,2])"),
      "[" + good + "] x",
      "[" + good + "]]",
      "{}",
      "",
      "[" + good,
  };
  for (const std::string& text : cases) {
    auto read = read_blocks_document(text);
    EXPECT_FALSE(read.ok()) << text;
  }
}

TEST(BlocksDocument, TextsThatAreNotUtf8AreNeverWritten) {
  const Block bad_account{SubjectAccountFrom{"a\xff", ip("::1")}, 5, "rate", 1};
  const Block bad_rule{SubjectIp{ip("::1")}, 5, "r\xc3", 1};
  EXPECT_FALSE(write_blocks_document({bad_account}).ok());
  EXPECT_FALSE(write_blocks_document({bad_rule}).ok());
  EXPECT_TRUE(write_blocks_document({Block{SubjectAccount{"\xc3\xa9"}, 5, "r", 1}}).ok());
}

// Python's ipaddress module judges which address texts are valid and how they are written.
TEST(BlockRecords, AddressTextsAgreeWithPythonIpaddress) {
  const std::vector<std::string> texts = {
      "192.0.2.1",
      "0.0.0.0",
      "255.255.255.255",
      "1.2.3",
      "256.1.1.1",
      "01.2.3.4",
      "1.2.3.4 ",
      "::",
      "::1",
      "2001:DB8::1",
      "2001:db8:0:0:1:0:0:1",
      "2001:0db8:0000:0000:0000:0000:0000:0001",
      "fe80::1:0:0:0",
      "1:0:0:0:1:0:0:0",
      "2001:db8:0:1:1:1:1:1",
      "::ffff:192.0.2.1",
      "::ffff:c000:0201",
      "1::",
      "1:0:0:2:0:0:0:3",
      "0:0:1::",
      "1::2::3",
      "12345::",
      "::g",
      "",
      "1:2:3:4:5:6:7:8:9",
      "::192.0.2.1",
  };
  std::string lines;
  for (const std::string& t : texts) {
    const auto parsed = parse_address_text(t);
    std::string ours = parsed ? address_text(*parsed) : "-";
    if (parsed && parsed->is_v6() && parsed->to_v6().is_v4_mapped())
      ours = "mapped " + canonical_address(*parsed).to_string();
    lines += fmt::format("{}\t{}\n", t, ours);
  }
  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("kv-ipaddress-{}", ::getpid());
  std::filesystem::create_directories(folder);
  testing::put(folder / "cases.txt", lines);
  const auto run = testing::run_python(folder, R"(
import ipaddress, sys
bad = 0
for line in open(sys.argv[1]).read().splitlines():
    text, ours = line.split("\t")
    try:
        a = ipaddress.ip_address(text)
        # RFC 5952 section 5 writes IPv4-mapped addresses with the IPv4 part in dotted decimal
        theirs = "mapped " + str(a.ipv4_mapped) if a.version == 6 and a.ipv4_mapped else str(a)
    except ValueError:
        theirs = "-"
    if theirs != ours:
        print(repr(text), "ours", ours, "python", theirs)
        bad += 1
sys.exit(1 if bad else 0)
)",
                                       (folder / "cases.txt").string());
  std::filesystem::remove_all(folder);
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace kestrovan::access
