// An OpenSSL BIO that keeps datagram boundaries: each BIO_write from the DTLS record layer is one
// outgoing datagram, each BIO_read takes one whole incoming datagram. A plain memory BIO would
// glue consecutive datagrams together. The queues belong to the caller and must outlive the BIO.
#pragma once

#include <deque>

#include "base/bytes.h"

typedef struct bio_st BIO;

namespace kestrovan::rtc {

struct DatagramQueues {
  std::deque<Bytes> incoming;  // filled by the caller, drained by SSL
  std::deque<Bytes> outgoing;  // filled by SSL, drained by the caller
};

// A new BIO over `queues`; free it with BIO_free (or hand it to SSL_set_bio). Null when OpenSSL
// runs out of memory.
BIO* new_datagram_bio(DatagramQueues* queues);

}  // namespace kestrovan::rtc
