#include "diagnostics/redaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestrovan::diagnostics {
namespace {

struct LineCase {
  const char* in;
  const char* out;
};

TEST(RedactLine, KeepsTheShapeOfEachLineAndRemovesWhatIsPersonalOrSecret) {
  const LineCase cases[] = {
      // Bearer tokens: the token, then the word after the key.
      {"Authorization: Bearer abc.def-123\n", "Authorization: [redacted] [redacted]\n"},
      {"sent with bearer xyz; done", "sent with bearer [redacted]; done"},
      // Password hashes.
      {"hash $argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA end", "hash [redacted] end"},
      // Secret-looking keys.
      {R"({"password":""})", R"({"password":""})"},
      {"password=\n", "password=\n"},
      {"api_key='a b' next", "api_key='[redacted]' next"},
      {"GET /ws?token=[redacted]&name=den", "GET /ws?token=[redacted]&name=den"},
      {"GET /ws?access_token=abc123&name=den", "GET /ws?access_token=[redacted]&name=den"},
      {"cookie: \"unclosed", "cookie: \"[redacted]"},
      // Long tokens: 32 mixed characters go, 31 stay; digests and UUIDs stay.
      {"id Abcdefghij0123456789Abcdefghij01 end", "id [redacted] end"},
      {"id Abcdefghij0123456789Abcdefghij0 end", "id Abcdefghij0123456789Abcdefghij0 end"},
      {"sha256 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
       "sha256 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
      {"pc 0f8fad5b-d9cb-469f-a165-70867728950e", "pc 0f8fad5b-d9cb-469f-a165-70867728950e"},
      // Folder paths.
      {R"(log C:\Users\bob\AppData\Local\Kestrovan\streamer.log)",
       R"(log C:\Users\<user>\AppData\Local\Kestrovan\streamer.log)"},
      {R"(opened C:\Users\bob\Documents\notes.txt)", R"(opened [path]\notes.txt)"},
      {R"(link C:\Users\Public\Desktop\Game.lnk)", R"(link C:\Users\Public\Desktop\Game.lnk)"},
      {R"(run C:\Windows\System32\cmd.exe)", R"(run C:\Windows\System32\cmd.exe)"},
      {R"(share \\server\share\file.txt)", R"(share [path]\file.txt)"},
      {R"(boot C:\boot.ini)", R"(boot C:\boot.ini)"},
      {R"(game D:/Games/Big Game/game.exe ok)", R"(game [path]/game.exe ok)"},
      {R"(exe "C:\Program Files\Acme\app.exe")", R"(exe "C:\Program Files\Acme\app.exe")"},
      // Addresses.
      {"peer 192.168.1.20:50000", "peer [ip:private]:50000"},
      {"connected to 8.8.8.8.", "connected to [ip:public]."},
      {"five 1.2.3.4.5 stay", "five 1.2.3.4.5 stay"},
      {"zero 01.2.3.4 stays", "zero 01.2.3.4 stays"},
      {"version: 1.2.3.4 and version=10.0.0.1", "version: 1.2.3.4 and version=10.0.0.1"},
      {"relay [fe80::1%eth0]:3478", "relay [ip:private]:3478"},
      {"mapped ::ffff:192.168.0.1 here", "mapped [ip:private] here"},
      {"bare fe80::1%eth0 and 2001:db8::1.", "bare [ip:private] and [ip:public]."},
      {"at 12:30:45 local", "at 12:30:45 local"},
      {"loop 127.0.0.1 any 0.0.0.0 cgnat 100.64.1.1",
       "loop [ip:loopback] any [ip:any] cgnat [ip:private]"},
      // User values.
      {"user=ann@example.com done", "user=[user] done"},
      {"user=ann@10.0.0.2 done", "user=[user]@[ip:private] done"},
      {"viewer=10.0.0.2:4000", "viewer=[ip:private]:4000"},
      {"myuser=ann", "myuser=ann"},
      {R"(subject="Ann Lee" next)", R"(subject="[user]" next)"},
      // Window titles.
      {"the app's window was replaced: 0x1 \u2192 0x2 (Secret Doc - Word) session_id=abc",
       "the app's window was replaced: 0x1 \u2192 0x2 ([window title]) session_id=abc"},
      {"following a window the app launched: 0x1 \u2192 0x2 (game.exe, My Title) session_id=s",
       "following a window the app launched: 0x1 \u2192 0x2 (game.exe, [window title]) "
       "session_id=s"},
      {"window shown title=My Secret Doc\n", "window shown title=[window title]\n"},
      {"window shown title=\"Doc\" pid=4", "window shown title=\"[window title]\" pid=4"},
      {"match_title=Doc", "match_title=Doc"},
      // User folder names elsewhere.
      {"home /users/ann/x", "home /users/<user>/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_line(c.in), c.out) << c.in;
}

TEST(RedactReport, SecretsAndPrivateKeysGoBeforeTheLines) {
  const std::string token = "tok-Secret-123";
  const std::string text =
      "GET /ws?token=tok-Secret-123&name=den\n"
      "echo tok-Secret-123 again\n"
      "-----BEGIN PRIVATE KEY-----\nMIIBVQ\nabc\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n"
      "tail";
  EXPECT_EQ(redact_report(text, secret_list(token)),
            "GET /ws?token=[redacted]&name=den\n"
            "echo [redacted] again\n"
            "[redacted private key]\n"
            "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n"
            "tail");
  // A key block without its end takes the rest of the text with it.
  EXPECT_EQ(redact_report("a\n-----BEGIN RSA PRIVATE KEY-----\nMII\n", {}),
            "a\n[redacted private key]");
  // Tokens shorter than 8 bytes are no secret-list entries.
  EXPECT_TRUE(secret_list("1234567").empty());
  EXPECT_EQ(secret_list("12345678"), std::vector<std::string>{"12345678"});
  EXPECT_EQ(redact_report("x 1234567 y", secret_list("1234567")), "x 1234567 y");
}

TEST(RedactReportLines, EachLineKeepsItsLineFeed) {
  EXPECT_EQ(redact_report_lines("a 10.0.0.1\nb 8.8.4.4"), "a [ip:private]\nb [ip:public]");
  EXPECT_EQ(redact_report_lines("\n\n"), "\n\n");
  EXPECT_EQ(redact_report_lines(""), "");
}

// python3's ipaddress module decides the class of each address the same way.
TEST(AddressClass, AgreesWithPythonsIpaddressModule) {
  const std::vector<std::string> addresses = {"127.0.0.1",
                                              "127.255.0.9",
                                              "0.0.0.0",
                                              "0.1.2.3",
                                              "10.1.2.3",
                                              "100.63.255.255",
                                              "100.64.0.0",
                                              "100.127.255.255",
                                              "100.128.0.0",
                                              "169.254.3.4",
                                              "172.15.0.1",
                                              "172.16.0.1",
                                              "172.31.255.255",
                                              "172.32.0.1",
                                              "192.168.10.1",
                                              "192.169.0.1",
                                              "8.8.8.8",
                                              "::",
                                              "::1",
                                              "fc00::1",
                                              "fdff::1",
                                              "fe80::1",
                                              "febf::1",
                                              "fec0::1",
                                              "2001:db8::1",
                                              "::ffff:10.0.0.1",
                                              "::ffff:8.8.8.8",
                                              "::ffff:127.0.0.1",
                                              "::2"};
  std::string script =
      "import ipaddress,sys\n"
      "def c(t):\n"
      "  a=ipaddress.ip_address(t)\n"
      "  if a.version==6 and a.ipv4_mapped: a=a.ipv4_mapped\n"
      "  if a.version==4:\n"
      "    if a in ipaddress.ip_network('127.0.0.0/8'): return 'loopback'\n"
      "    if int(a)==0: return 'any'\n"
      "    for n in "
      "['10.0.0.0/8','100.64.0.0/10','169.254.0.0/16','172.16.0.0/12','192.168.0.0/16']:\n"
      "      if a in ipaddress.ip_network(n): return 'private'\n"
      "    return 'public'\n"
      "  if a.is_unspecified: return 'any'\n"
      "  if a.is_loopback: return 'loopback'\n"
      "  if a in ipaddress.ip_network('fc00::/7') or a.is_link_local: return 'private'\n"
      "  return 'public'\n"
      "for t in sys.argv[1:]: print(c(t))\n";
  std::string command = "/usr/bin/python3 -c \"" + script + "\"";
  for (const auto& a : addresses)
    command += " " + a;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe))
    output += buf;
  ASSERT_EQ(pclose(pipe), 0);
  std::string ours;
  for (const auto& a : addresses) {
    const auto ip = IpAddress::parse(a);
    ASSERT_TRUE(ip) << a;
    ours += std::string(address_class(*ip)) + "\n";
  }
  EXPECT_EQ(ours, output);
}

}  // namespace
}  // namespace kestrovan::diagnostics
