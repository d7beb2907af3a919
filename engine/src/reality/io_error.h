#pragma once
// I/O errors of the REALITY transport: a kind and a text, carried as a zelk::Error whose code is
// the kind. The record layer makes four kinds itself (invalid data, unexpected end, connection
// aborted, zero bytes written); the others come from the socket.

#include <string>

#include <boost/system/error_code.hpp>

#include "common/base/result.h"
#include "engine/src/error.h"

namespace zelk::engine::reality {

enum class IoErrorKind {
    Other = 0,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    UnexpectedEof,
};

inline Error io_error(IoErrorKind kind, std::string text) { return Error(std::move(text), static_cast<int>(kind)); }
inline IoErrorKind io_error_kind(const Error& e) { return static_cast<IoErrorKind>(e.code()); }

// The kind and text of a socket error; the end of stream is UnexpectedEof "early eof".
Error io_error_from(const boost::system::error_code& ec);

// The engine error for an I/O error: refused -> ConnectionFailed, reset or aborted ->
// ConnectionLost, timed out -> ConnectionTimeout, zero bytes written -> WriteError, and so on.
VpnError io_error_to_vpn_error(const Error& e);

}  // namespace zelk::engine::reality
