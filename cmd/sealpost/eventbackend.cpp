#include "cmd/sealpost/eventbackend.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace sealpost::cmd {

Status CheckEventBackend() {
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  // The first socket of a context sets up its ring, as every engine thread's will.
  try {
    boost::asio::io_context context(1);
    boost::asio::ip::tcp::socket socket(context);
  } catch (const boost::system::system_error& e) {
    return Failf(
        "This build runs its sockets on io_uring, which the kernel refuses here ({}): allow io_uring "
        "(kernel.io_uring_disabled = 0, no seccomp filter on io_uring_setup) or use a build without "
        "SEALPOST_IO_URING",
        e.what());
  }
#endif
  return {};
}

}  // namespace sealpost::cmd
