#include "rtc/dtls_datagram_bio.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kestrovan::rtc {
namespace {

// The callbacks run inside OpenSSL: none may throw, so allocation failure is reported as an
// I/O error instead.

int bio_write(BIO* bio, const char* data, int length) noexcept {
  auto* queues = static_cast<DatagramQueues*>(BIO_get_data(bio));
  if (!queues || length < 0)
    return -1;
  try {
    auto* begin = reinterpret_cast<const std::byte*>(data);
    auto& out = queues->outgoing;
    if (queues->last_open && !out.empty() &&
        out.back().size() + static_cast<size_t>(length) <= queues->mtu) {
      out.back().insert(out.back().end(), begin, begin + length);
    } else {
      out.emplace_back(begin, begin + length);
      queues->last_open = true;
    }
  } catch (...) {
    return -1;
  }
  return length;
}

int bio_read(BIO* bio, char* out, int capacity) noexcept {
  auto* queues = static_cast<DatagramQueues*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!queues || capacity < 0)
    return -1;
  if (queues->incoming.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  Bytes datagram = std::move(queues->incoming.front());
  queues->incoming.pop_front();
  // A datagram longer than the record layer's buffer is cut short, as a UDP socket would.
  size_t n = std::min(datagram.size(), static_cast<size_t>(capacity));
  std::memcpy(out, datagram.data(), n);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int command, long, void*) noexcept {
  auto* queues = static_cast<DatagramQueues*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      if (queues)
        queues->last_open = false;
      return 1;
    case BIO_CTRL_PENDING:
      return queues && !queues->incoming.empty()
                 ? static_cast<long>(queues->incoming.front().size())
                 : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // the caller's MTU already excludes UDP and IP headers
    default:
      return 0;
  }
}

int bio_create(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) noexcept {
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* method() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrovan datagram queue");
    if (meth) {
      BIO_meth_set_write(meth, bio_write);
      BIO_meth_set_read(meth, bio_read);
      BIO_meth_set_ctrl(meth, bio_ctrl);
      BIO_meth_set_create(meth, bio_create);
      BIO_meth_set_destroy(meth, bio_destroy);
    }
    return meth;
  }();
  return m;
}

}  // namespace

BIO* new_datagram_bio(DatagramQueues* queues) {
  BIO_METHOD* m = method();
  if (!m)
    return nullptr;
  BIO* bio = BIO_new(m);
  if (bio)
    BIO_set_data(bio, queues);
  return bio;
}

}  // namespace kestrovan::rtc
