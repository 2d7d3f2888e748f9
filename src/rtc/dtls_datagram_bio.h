// An OpenSSL BIO that keeps datagram boundaries: each BIO_read takes one whole incoming datagram,
// and the records the DTLS record layer writes are packed into outgoing datagrams of at most `mtu`
// bytes (RFC 6347 section 4.1.1 allows several records per datagram), a new one begun at every
// flush, so that one flight leaves in as few datagrams as fit. A plain memory BIO would glue
// datagrams together without limit. The queues belong to the caller and must outlive the BIO.
#pragma once

#include <deque>

#include "base/bytes.h"

typedef struct bio_st BIO;

namespace kestrovan::rtc {

struct DatagramQueues {
  std::deque<Bytes> incoming;  // filled by the caller, drained by SSL
  std::deque<Bytes> outgoing;  // filled by SSL, drained by the caller
  size_t mtu = 1200;
  // Whether the last outgoing datagram may take more records; cleared by a flush and whenever the
  // caller takes datagrams.
  bool last_open = false;
};

// A new BIO over `queues`; free it with BIO_free (or hand it to SSL_set_bio). Null when OpenSSL
// runs out of memory.
BIO* new_datagram_bio(DatagramQueues* queues);

}  // namespace kestrovan::rtc
