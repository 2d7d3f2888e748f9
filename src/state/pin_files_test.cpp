#include "state/pin_files.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "state/base64.h"
#include "state/testing/test_folder.h"

namespace kestrovan::state {
namespace {

std::string b64(std::vector<uint8_t> bytes) {
  return base64_encode(bytes);
}

TEST(Base64, AcceptsOnlyTheCanonicalForm) {
  EXPECT_EQ(b64({}), "");
  EXPECT_EQ(b64({'f'}), "Zg==");
  EXPECT_EQ(b64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(b64({'f', 'o', 'o', 0xFB, 0xFF}), "Zm9v+/8=");
  EXPECT_EQ(base64_decode("Zm9v+/8="), (std::vector<uint8_t>{'f', 'o', 'o', 0xFB, 0xFF}));
  EXPECT_EQ(base64_decode(""), std::vector<uint8_t>{});
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm 8=", "Zm8=\n",
                          "Zm-_", "====", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

class PinFiles : public TestFolder {
 protected:
  std::filesystem::path direct() const { return root_ / "direct"; }
  std::string read_error() {
    try {
      read_pin_store(direct());
    } catch (const Error& e) {
      return e.joined();
    }
    return "(read)";
  }
  void put_pin(const std::string& text) { put("direct/pin.json", text); }
  std::string pin_text(const std::string& salt,
                       const std::string& w,
                       uint32_t v = 1,
                       const std::string& kdf = kPinKdf) {
    return encode_pin_stored(PinStored{v, salt, kdf, w, 1700000000});
  }
};

TEST_F(PinFiles, PinStoreRoundTripAndChecks) {
  EXPECT_FALSE(read_pin_store(direct()));
  std::vector<uint8_t> salt(16, 7), w(32, 1);
  PinStored stored{1, base64_encode(salt), kPinKdf, base64_encode(w), 1700000000};
  write_pin_store(direct(), stored);
  EXPECT_EQ(slurp(pin_json_path(direct())),
            "{\n  \"v\": 1,\n  \"salt\": \"" + stored.salt + "\",\n  \"kdf\": \"" + kPinKdf +
                "\",\n  \"w\": \"" + stored.w + "\",\n  \"set_at\": 1700000000\n}");
  auto record = read_pin_store(direct());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->salt, salt);
  EXPECT_EQ(record->w[31], 1);

  std::string p = pin_json_path(direct()).string();
  std::string good_w = base64_encode(w);
  std::vector<uint8_t> order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  std::vector<uint8_t> below = order;
  below[31] = 0x50;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{\"v\":1}", "reading " + p + ": missing field `salt` at line 1 column 7"},
      {pin_text(b64(salt), good_w, 2), p + " is of another version (2 argon2id-m19456-t2-p1)"},
      {pin_text(b64(salt), good_w, 1, "argon2id-m19456-t3-p1"),
       p + " is of another version (1 argon2id-m19456-t3-p1)"},
      {pin_text(b64(std::vector<uint8_t>(7, 1)), good_w), "the PIN's salt is too short"},
      {pin_text("AQEBAQEBAQE", good_w), "the PIN's salt: malformed bytes"},
      {pin_text(b64(salt), b64(std::vector<uint8_t>(31, 1))), "the PIN's w: not a valid w"},
      {pin_text(b64(salt), b64(std::vector<uint8_t>(32, 0xFF))), "the PIN's w: not a valid w"},
      {pin_text(b64(salt), b64(order)), "the PIN's w: not a valid w"},
      {pin_text(b64(salt), "AQ=\n"), "the PIN's w: malformed bytes"},
      {pin_text(b64(salt), good_w) + "{",
       "reading " + p + ": trailing characters at line 7 column 2"},
      {"{\"v\":1,\"v\":1}", "reading " + p + ": duplicate field `v` at line 1 column 10"},
      // A fault names its kind and place, never the value it met.
      {"{\"v\":\"" + good_w + "\"}",
       "reading " + p + ": invalid type: string, expected u32 at line 1 column 51"},
      {"{\"v\":1,\"salt\":58209,\"kdf\":\"x\"}",
       "reading " + p + ": invalid type: integer, expected a string at line 1 column 19"},
      {"{\"v\":-5820}",
       "reading " + p + ": invalid value: integer, expected u32 at line 1 column 10"},
  };
  for (const Case& c : cases) {
    put_pin(c.text);
    EXPECT_EQ(read_error(), c.error) << c.text;
  }
  put_pin("{\"x\":0," + pin_text(b64(salt), b64(below)).substr(1));
  EXPECT_EQ(read_error(), "(read)");
  EXPECT_TRUE(remove_pin_store(direct()));
  EXPECT_FALSE(remove_pin_store(direct()));
  EXPECT_FALSE(read_pin_store(direct()));
}

TEST_F(PinFiles, AttemptsAreCompactAndAnUnreadableFileIsALock) {
  EXPECT_EQ(encode_attempts({3, std::nullopt}), "{\"failures\":3}");
  EXPECT_EQ(encode_attempts({5, 1700000060}), "{\"failures\":5,\"locked_until\":1700000060}");
  EXPECT_EQ(std::get<Attempts>(read_attempts(direct())), Attempts{});
  for (const char* text : {"{\"failures\":4}", "{\"failures\":4,\"locked_until\":null}", "[4]"}) {
    put("direct/pin_attempts.json", text);
    EXPECT_EQ(std::get<Attempts>(read_attempts(direct())), (Attempts{4, std::nullopt})) << text;
  }
  EXPECT_EQ(one_more_failure(4294967295u), 4294967295u);
  EXPECT_EQ(one_more_failure(4), 5u);

  for (const char* text : {"{\"failures\":-1}", "{\"failures\":1.0}"}) {
    put("direct/pin_attempts.json", text);
    auto read = read_attempts(direct());
    ASSERT_TRUE(std::holds_alternative<Error>(read));
    EXPECT_TRUE(std::get<Error>(read).joined().starts_with(pin_attempts_path(direct()).string() +
                                                           " is not a count: "));
  }
  remove_attempts(direct());
  EXPECT_EQ(std::get<Attempts>(read_attempts(direct())), Attempts{});
}

TEST_F(PinFiles, PhonesAreWrittenIndentedAndForgottenWhenSpoiled) {
  Phone phone{
      "AAAAAAAAAAAAAAAAAAAAAA==", "a2V5", "ann@example.com", "Ann's phone", "c2FsdA==", 10, 20};
  write_phones(direct(), {phone});
  EXPECT_EQ(slurp(pin_phones_path(direct())),
            "{\n  \"v\": 1,\n  \"phones\": [\n    {\n      \"id\": \"AAAAAAAAAAAAAAAAAAAAAA==\",\n "
            "     \"key\": "
            "\"a2V5\",\n      \"account\": \"ann@example.com\",\n      \"label\": \"Ann's "
            "phone\",\n      \"salt\": "
            "\"c2FsdA==\",\n      \"created_at\": 10,\n      \"last_used_at\": 20\n    }\n  ]\n}");
  EXPECT_EQ(read_phones(direct()), std::vector<Phone>{phone});
  write_phones(direct(), {});
  EXPECT_FALSE(std::filesystem::exists(pin_phones_path(direct())));
  write_phones(direct(), {});

  LogCapture logs;
  EXPECT_TRUE(read_phones(direct()).empty());
  std::filesystem::create_directories(pin_phones_path(direct()));  // a folder: cannot be read
  EXPECT_TRUE(read_phones(direct()).empty());
  std::filesystem::remove(pin_phones_path(direct()));
  put("direct/pin_phones.json", "{\"v\":2,\"phones\":[]}");
  EXPECT_TRUE(read_phones(direct()).empty());
  put("direct/pin_phones.json", "{\"v\":1,\"phones\":[{\"id\":\"x\"}]}");
  EXPECT_TRUE(read_phones(direct()).empty());
  std::string p = pin_phones_path(direct()).string();
  ASSERT_EQ(logs.lines.size(), 3u);
  EXPECT_TRUE(logs.lines[0].starts_with("kestrovan_streamer::remembered " + p +
                                        " cannot be read, so no phone is remembered: "))
      << logs.lines[0];
  EXPECT_EQ(logs.lines[1], "kestrovan_streamer::remembered " + p + " is of another version (2)");
  EXPECT_TRUE(
      logs.lines[2].starts_with("kestrovan_streamer::remembered " + p +
                                " is spoiled, so no phone is remembered: missing field `key`"));
}

}  // namespace
}  // namespace kestrovan::state
