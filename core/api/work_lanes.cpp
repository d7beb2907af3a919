#include "core/api/work_lanes.h"

#include <stdexcept>
#include <utility>

namespace zelk::api {

WorkLanes::Ticket& WorkLanes::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        count_ = other.count_;
        other.count_ = nullptr;
    }
    return *this;
}

void WorkLanes::Ticket::release() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
}

WorkLanes::WorkLanes(LaneLimits changes, LaneLimits connection, LaneLimits bulk)
    : lanes_{std::make_unique<Lane>(changes), std::make_unique<Lane>(connection), std::make_unique<Lane>(bulk)} {}

WorkLanes::~WorkLanes() {
    stop();
    join();
}

WorkLanes::Lane& WorkLanes::lane(Runs runs) { return const_cast<Lane&>(std::as_const(*this).lane(runs)); }

const WorkLanes::Lane& WorkLanes::lane(Runs runs) const {
    switch (runs) {
    case Runs::OnPool: return *lanes_[0];
    case Runs::Connection: return *lanes_[1];
    case Runs::Bulk: return *lanes_[2];
    case Runs::Quick: break;
    }
    throw std::logic_error("quick handlers have no lane");
}

WorkLanes::Ticket WorkLanes::admit(Runs runs) {
    Lane& l = lane(runs);
    size_t count = l.count.load();
    do {
        if (count >= l.limits.admitted) return Ticket();
    } while (!l.count.compare_exchange_weak(count, count + 1));
    return Ticket(&l.count);
}

boost::asio::thread_pool& WorkLanes::threads(Runs runs) { return lane(runs).pool; }

size_t WorkLanes::admitted(Runs runs) const { return lane(runs).count.load(); }

void WorkLanes::stop() {
    for (auto& l : lanes_) l->pool.stop();
}

void WorkLanes::join() {
    for (auto& l : lanes_) l->pool.join();
}

}  // namespace zelk::api
