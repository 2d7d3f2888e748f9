#include "hub/blocking.h"

namespace kestrovan::hub {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace kestrovan::hub
