// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and final XOR all ones):
// the checksum of iSCSI and SCTP, used for candidate foundations.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrovan::ice {

uint32_t crc32c(std::string_view data);

}  // namespace kestrovan::ice
