#pragma once
// A new strand of an executor's runtime, for work whose handlers must never run beside each
// other on the pool's threads.
#include <boost/asio/any_io_executor.hpp>

namespace common::async {

// On an io_context (every runtime of the server) it is that io_context's own strand type, which
// an any_io_executor holds inline and copies by its shared_ptr. A strand of the type-erased
// executor is too large for that: it is shared on the heap, and its last owner releases it with
// a fence that ThreadSanitizer does not model, so a copy dropped on another thread reads as a
// race on its deletion. Another kind of executor gets a strand of the executor as it is.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

}  // namespace common::async
