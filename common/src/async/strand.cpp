/*
 * Makes a new strand over an executor, first unwrapping an io_context executor so that the strand
 * wraps the concrete type, not the type-erased one.
 */
#include "common/async/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace common::async {

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(io->context());
  return boost::asio::make_strand(executor);
}

}  // namespace common::async
