/*
 * Builds the shared pool once, even when first calls come concurrently.
 */
#include "core/offload.h"

namespace vigil::core {

asio::thread_pool& OffloadPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace vigil::core
