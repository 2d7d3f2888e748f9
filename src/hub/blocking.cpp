#include "hub/blocking.h"

#include "webrtc/transport/process_runtime.h"

namespace kestrovan::hub {

boost::asio::thread_pool& blocking_pool() {
  return webrtc::process_blocking_pool();
}

}  // namespace kestrovan::hub
