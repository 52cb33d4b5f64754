#include "ostrel/http/framing.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace sealpost::ostrel {

bool IsEndOfStream(const boost::system::error_code& ec) {
  return ec == boost::beast::http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace sealpost::ostrel
