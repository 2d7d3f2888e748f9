// Arbitrary bytes as received SRTP and SRTCP, for each profile: unprotect refuses them without
// touching memory it does not own.
#include <memory>

#include "rtc/srtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan;
  using rtc::SrtpProfile;
  static const auto sessions = [] {
    std::vector<std::unique_ptr<rtc::SrtpSession>> out;
    for (auto p : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::Aes128CmSha1_32,
                   SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm}) {
      Bytes key(rtc::srtp_master_key_size(p) + rtc::srtp_master_salt_size(p), std::byte{0x5a});
      out.push_back(std::move(rtc::SrtpSession::create(p, key, key)).value());
    }
    return out;
  }();
  if (size == 0)
    return 0;
  auto& session = *sessions[data[0] % sessions.size()];
  Bytes packet(reinterpret_cast<const std::byte*>(data + 1),
               reinterpret_cast<const std::byte*>(data + size));
  Bytes copy = packet;
  (void)session.unprotect_rtp(packet);
  (void)session.unprotect_rtcp(copy);
  return 0;
}
