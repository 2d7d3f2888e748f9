// The UDP socket layer under TaskRuntime's sockets: one sendmsg per datagram run (UDP_SEGMENT
// segmentation), recvmmsg with coalesced receive (UDP_GRO), the destination address
// (IP_PKTINFO / IPV6_RECVPKTINFO), ECN marks (IP_TOS / IPV6_TCLASS) and don't-fragment.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "runtime/runtime.h"

namespace kestrovan::runtime {

// How many segments one send may carry with segmentation offload (Linux caps UDP_SEGMENT at 64
// segments of a 64 KiB datagram; the layer allows up to this many per call).
inline constexpr size_t kMaxGsoSegments = 512;
// How many datagrams one receive may coalesce into one buffer.
inline constexpr size_t kGroSegments = 64;

// After a receive by the socket layer: nullopt when no record was filled (the receive goes on
// waiting), else n, with every stride of 0 replaced by the length (or 1 for an empty datagram).
std::optional<size_t> finish_receive(std::span<ReceiveInfo> records, size_t filled);

}  // namespace kestrovan::runtime
