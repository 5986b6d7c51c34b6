#pragma once
// The blocking pool: work that may block (file I/O, child processes run to completion, waits on
// other threads) runs here, so the runtime's workers never block.

#include <cstddef>
#include <type_traits>
#include <utility>  // IWYU pragma: keep (std::move of a template's parameter)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {

/// How many threads the pool has.
[[nodiscard]] std::size_t blocking_pool_threads();

/// The process-wide pool, created on first use and never destroyed.
[[nodiscard]] boost::asio::thread_pool& blocking_pool();

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> call_here(F f) {
  co_return f();
}
}  // namespace detail

/// Runs `f` on the blocking pool and resumes the caller with its result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return boost::asio::co_spawn(blocking_pool(), detail::call_here(std::move(f)),
                               boost::asio::use_awaitable);
}

}  // namespace support
