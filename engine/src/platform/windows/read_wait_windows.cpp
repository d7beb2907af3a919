// Waits for Wintun's read-wait event with an Asio object handle over a duplicate of it, so the
// event Wintun owns is never closed here.

#include <windows.h>

#include <boost/asio/windows/object_handle.hpp>

#include "engine/src/platform/limited_wait.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;

HANDLE duplicate(void* event) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(event), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    return copy;
}

}  // namespace

std::shared_ptr<ReadWait> ReadWait::create(asio::any_io_executor executor, void* event) {
    return std::make_shared<LimitedWait<asio::windows::object_handle>>(
        executor, asio::windows::object_handle(executor, duplicate(event)));
}

}  // namespace zelk::engine
