#include "lock/lock_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace kestrovan::lock {
namespace {

std::array<uint8_t, kLockFrameHeaderBytes> raw_header(uint32_t w,
                                                      uint32_t h,
                                                      uint32_t len,
                                                      uint32_t rot) {
  std::array<uint8_t, kLockFrameHeaderBytes> b{'K', 'V', 'L', '2'};
  const uint32_t fields[] = {w, h, len, rot};
  for (int f = 0; f < 4; ++f)
    for (int i = 0; i < 4; ++i)
      b[4 + 4 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
  return b;
}

// A blocking reader over a byte string that counts what it was asked for.
struct ByteSource {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  size_t reads = 0;
  LockExactReader reader() {
    return [this](std::span<uint8_t> out) -> LockResult<void> {
      ++reads;
      if (bytes.size() - at < out.size())
        return lock_fail(kLockPipeClosed);
      std::memcpy(out.data(), bytes.data() + at, out.size());
      at += out.size();
      return {};
    };
  }
};

std::vector<uint8_t> message_of_length(uint32_t n, size_t body) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  b.resize(4 + body, '7');
  return b;
}

TEST(LockProtocol, FramesMessagesAndHandlesTable) {
  struct Case {
    const char* what;
    std::optional<std::string_view> error;            // none: accepted
    std::function<std::optional<std::string>()> run;  // the error text, none on success
  };
  auto header = [](uint32_t w, uint32_t h, uint32_t len, uint32_t rot) {
    return [=]() -> std::optional<std::string> {
      auto r = parse_lock_frame_header(raw_header(w, h, len, rot));
      if (!r)
        return std::string(r.error().what());
      EXPECT_EQ(*r, (LockFrameInfo{len, w, h, rot}));
      return std::nullopt;
    };
  };
  auto message = [](uint32_t n, bool expect_body_read) {
    return [=]() -> std::optional<std::string> {
      ByteSource src{message_of_length(n, n <= 4096 ? n : 4096)};
      auto r = read_lock_message(src.reader());
      EXPECT_EQ(src.reads, expect_body_read ? 2u : 1u) << n;
      if (!r)
        return std::string(r.error().what());
      EXPECT_EQ(r->size(), n);
      return std::nullopt;
    };
  };
  auto handles = [](uint32_t protocol, uint64_t frame, uint64_t input) {
    return [=]() -> std::optional<std::string> {
      auto b = lock_handles_bytes({frame, input});
      b[0] = static_cast<uint8_t>(protocol);
      auto r = check_lock_handles(b);
      if (!r.values)
        return std::string(r.values.error().what());
      EXPECT_EQ(*r.values, (LockHandleValues{frame, input}));
      return std::nullopt;
    };
  };
  const std::vector<Case> cases = {
      {"4096x4096, exactly 64 MiB", {}, header(4096, 4096, 67'108'864, 0)},
      {"4096x4097", kInvalidLockProtocol, header(4096, 4097, 0, 0)},
      {"width 0", kInvalidLockProtocol, header(0, 10, 0, 0)},
      {"byte_length one short", kInvalidLockProtocol, header(10, 10, 399, 0)},
      {"rotation 3", {}, header(10, 10, 400, 3)},
      {"rotation 4", kInvalidLockProtocol, header(10, 10, 400, 4)},
      {"overflowing sides", kInvalidLockProtocol, header(0x80000000, 2, 0, 0)},
      {"input length 4096", {}, message(4096, true)},
      {"input length 1", {}, message(1, true)},
      {"input length 0, unread", kInvalidLockProtocol, message(0, false)},
      {"input length 4097, unread", kInvalidLockProtocol, message(4097, false)},
      {"handles", {}, handles(2, 5, 6)},
      {"protocol 1 before the handles", kProtocolMismatch, handles(1, 7, 7)},
      {"equal handles", kInvalidLockHandles, handles(2, 7, 7)},
      {"first handle 0", kInvalidWindowsHandle, handles(2, 0, 7)},
      {"second handle all ones", kInvalidWindowsHandle, handles(2, 7, ~uint64_t{0})},
  };
  for (const auto& c : cases) {
    const auto got = c.run();
    if (c.error)
      EXPECT_EQ(got.value_or("accepted"), *c.error) << c.what;
    else
      EXPECT_FALSE(got) << c.what << ": " << got.value_or("");
  }
}

TEST(LockProtocol, LayoutsAreWrittenByHand) {
  const auto b = lock_handles_bytes({0x1122334455667788, 0x99AABBCCDDEEFF00});
  const std::array<uint8_t, 20> want = {2,    0,    0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                        0x22, 0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
  EXPECT_EQ(b, want);
  EXPECT_FALSE(check_lock_handles(b).second_bad);
  auto b2 = lock_handles_bytes({5, 0});
  EXPECT_TRUE(check_lock_handles(b2).second_bad);

  const auto hello = lock_hello();
  EXPECT_EQ(hello, (std::array<uint8_t, 4>{2, 0, 0, 0}));
  EXPECT_TRUE(check_lock_hello(hello));
  EXPECT_EQ(std::string(check_lock_hello(std::array<uint8_t, 4>{2, 0, 0, 1}).error().what()),
            kProtocolMismatch);
  EXPECT_TRUE(check_ready_byte(1));
  EXPECT_EQ(std::string(check_ready_byte(2).error().what()), kHelperNotReady);

  // The header writer leaves the rotation to its caller; the parser does not.
  auto h = lock_frame_header(2, 3, 7);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, raw_header(2, 3, 24, 7));
  EXPECT_FALSE(parse_lock_frame_header(*h));
  EXPECT_FALSE(lock_frame_header(4097, 4096, 0));
  auto bad_magic = raw_header(2, 3, 24, 0);
  bad_magic[3] = '1';
  EXPECT_FALSE(parse_lock_frame_header(bad_magic));
}

TEST(LockProtocol, WritesInputMessagesWhole) {
  std::vector<uint8_t> sent;
  LockWriter writer = [&](std::span<const uint8_t> b) -> LockResult<void> {
    sent.insert(sent.end(), b.begin(), b.end());
    return {};
  };
  ASSERT_TRUE(write_lock_message(writer, R"({"type":"request_keyframe"})"));
  EXPECT_EQ(sent.size(), 4u + 27u);
  ByteSource src{sent};
  auto back = read_lock_message(src.reader());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), R"({"type":"request_keyframe"})");
  sent.clear();
  EXPECT_FALSE(write_lock_message(writer, ""));
  EXPECT_FALSE(write_lock_message(writer, std::string(4097, 'x')));
  EXPECT_TRUE(sent.empty());
  // A read that fails part-way gives its own error.
  ByteSource cut{message_of_length(10, 3)};
  auto r = read_lock_message(cut.reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().what()), kLockPipeClosed);
}

TEST(LockProtocol, HelperPipeNames) {
  std::array<uint8_t, 16> ones{};
  ones.fill(0xFF);
  const auto name = helper_pipe_name_from(ones);
  EXPECT_EQ(name, R"(\\.\pipe\Kestrovan.Lock.Helper.ffffffff-ffff-4fff-bfff-ffffffffffff)");
  EXPECT_EQ(name.size(), 67u);
  auto a = new_helper_pipe_name();
  auto b = new_helper_pipe_name();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(helper_pipe_name_acceptable(*a));
  EXPECT_TRUE(helper_pipe_name_acceptable(kHelperPipePrefix));
  EXPECT_FALSE(helper_pipe_name_acceptable(std::string(kHelperPipePrefix) + std::string(97, 'a')));
  EXPECT_TRUE(helper_pipe_name_acceptable(std::string(kHelperPipePrefix) + std::string(96, 'a')));
  EXPECT_FALSE(helper_pipe_name_acceptable(R"(\\.\pipe\Kestrovan.Lock.v1)"));
}

TEST(LockProtocol, UnavailableServiceTexts) {
  using Kind = LockServiceUnavailable::Kind;
  EXPECT_EQ(lock_service_error_text({Kind::NoService, {}}), "no lock-screen service on this PC");
  EXPECT_EQ(lock_service_error_text({Kind::Busy, {}}),
            "the lock-screen service is busy with an earlier session");
  EXPECT_EQ(lock_service_error_text({Kind::NotMachineWide, {}}),
            "this Kestrovan is not the machine-wide one the lock-screen service answers");
  EXPECT_EQ(lock_service_error_text({Kind::Refused, std::string(kRefusedAfterPipe)}),
            "the lock-screen service refused: lock service verification or helper startup failed");
}

}  // namespace
}  // namespace kestrovan::lock
