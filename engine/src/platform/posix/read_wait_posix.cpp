// The read-wait event of the Linux stand-in wintun.dll is a descriptor (an eventfd) that
// polls readable once a packet came after a receive found the ring empty. Asio watches
// descriptors edge-triggered, but queueing a wait re-arms the descriptor (EPOLL_CTL_MOD), and
// the kernel reports it at once when it is readable already: a packet that came between the
// empty receive and the wait is not missed.

#include <unistd.h>

#include <cstdint>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "engine/src/platform/limited_wait.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;

// A duplicate of the descriptor, waited on for reading.
class Descriptor {
public:
    Descriptor(asio::any_io_executor executor, int fd) : descriptor_(executor, ::dup(fd)) {}
    template <class Handler>
    void async_wait(Handler&& handler) {
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read, std::forward<Handler>(handler));
    }
    void cancel(boost::system::error_code& ec) { descriptor_.cancel(ec); }
    void close(boost::system::error_code& ec) { descriptor_.close(ec); }

private:
    asio::posix::stream_descriptor descriptor_;
};

}  // namespace

std::shared_ptr<ReadWait> ReadWait::create(asio::any_io_executor executor, void* event) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(event));
    return std::make_shared<LimitedWait<Descriptor>>(executor, Descriptor(executor, fd));
}

}  // namespace zelk::engine
