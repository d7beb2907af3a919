#include "engine/src/reality/io_error.h"

#include <boost/asio/error.hpp>

namespace zelk::engine::reality {

Error io_error_from(const boost::system::error_code& ec) {
    namespace err = boost::asio::error;
    if (ec == err::eof) return io_error(IoErrorKind::UnexpectedEof, "early eof");
    IoErrorKind kind = IoErrorKind::Other;
    if (ec == err::connection_refused) {
        kind = IoErrorKind::ConnectionRefused;
    } else if (ec == err::connection_reset) {
        kind = IoErrorKind::ConnectionReset;
    } else if (ec == err::connection_aborted) {
        kind = IoErrorKind::ConnectionAborted;
    } else if (ec == err::timed_out) {
        kind = IoErrorKind::TimedOut;
    } else if (ec == err::access_denied || ec == err::no_permission) {
        kind = IoErrorKind::PermissionDenied;
    } else if (ec == err::invalid_argument) {
        kind = IoErrorKind::InvalidInput;
    } else if (ec == err::interrupted) {
        kind = IoErrorKind::Interrupted;
    } else if (ec == err::host_not_found || ec == err::host_not_found_try_again) {
        kind = IoErrorKind::NotFound;
    }
    return io_error(kind, ec.message());
}

VpnError io_error_to_vpn_error(const Error& e) {
    switch (io_error_kind(e)) {
    case IoErrorKind::NotFound: return VpnError(ErrorKind::ResourceUnavailable, e.message());
    case IoErrorKind::PermissionDenied: return VpnError(ErrorKind::PermissionDenied, e.message());
    case IoErrorKind::ConnectionRefused: return VpnError(ErrorKind::ConnectionFailed, e.message());
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted: return VpnError(ErrorKind::ConnectionLost, e.message());
    case IoErrorKind::InvalidInput: return VpnError(ErrorKind::InvalidParameter, e.message());
    case IoErrorKind::TimedOut: return VpnError(ErrorKind::ConnectionTimeout);
    case IoErrorKind::WriteZero: return VpnError(ErrorKind::WriteError, "Write zero bytes");
    case IoErrorKind::Interrupted: return VpnError(ErrorKind::IoError, "Operation interrupted");
    default: return VpnError(ErrorKind::IoError, e.message());
    }
}

}  // namespace zelk::engine::reality
