#pragma once
// A session of the stand-in wintun.dll: the two packet rings Wintun shares with its driver, and
// on Linux the driver's part played by two threads over the Linux TUN device. The
// receiving thread reads the device until it is empty and lays the packets into the receive
// ring; the sending thread writes what the session commits to the send ring. The session's
// callers thus touch only memory, as with Wintun, whose driver does this work in the kernel.
// With the memory back end there are no threads: the test controls play the driver's part.
//
// The read-wait event is an eventfd. As Wintun's event it is set when a packet arrives after a
// receive found the ring empty, and a receive that finds the ring empty clears it again.
//
// Each ring has a lock per side, held only among producers or only among consumers (the
// engine's loop and a Wintun export may both receive): the engine and the session's threads
// never wait for each other's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/standins/wintun/packet_ring.h"

namespace zelk::wintun_standin {

// Windows error codes the session gives.
inline constexpr int kErrorHandleEof = 38;
inline constexpr int kErrorInvalidData = 13;
inline constexpr int kErrorBufferOverflow = 111;
inline constexpr int kErrorNoMoreItems = 259;

class Session {
public:
    // tun: the device's descriptor, or -1 for the memory back end. Throws when the eventfds or
    // threads cannot be made.
    Session(uint32_t capacity, int tun);
    // Ends the threads; what the send ring still holds is written first.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int read_wait_event() const { return event_; }

    // The session's side, as Wintun's receive, release, allocate and send. On failure nullptr
    // with the Windows error code in error.
    uint8_t* receive(uint32_t& size, int& error);
    void release_received(const uint8_t* packet);
    uint8_t* allocate_send(uint32_t size, int& error);
    void send(uint8_t* packet);

    // The driver's side. deliver: a packet for the session to receive (false: the ring is
    // full and the packet is dropped, as Wintun drops it). take_sent: the oldest packet the
    // session sent, copied into out (at most cap bytes), waiting up to timeout_ms; its length,
    // or -1 when none came.
    bool deliver(const uint8_t* data, uint32_t size);
    int32_t take_sent(uint8_t* out, uint32_t cap, uint32_t timeout_ms);
    // Packets dropped so far because the receive ring had no room.
    uint64_t dropped() const { return dropped_.load(); }

private:
    // Ends the threads and closes the eventfds.
    void stop();
    void receive_loop();
    void send_loop();
    // A packet came or receiving failed: sets the event if a receive found the ring empty.
    void signal_reader();
    // The receiving thread's end: the device broke with this Windows error code.
    void fail_receiving(int code);

    const int tun_;
    int event_ = -1;  // the read-wait event
    int wake_ = -1;   // ends the receiving thread's wait for the device

    std::mutex rx_producer_mu_, rx_consumer_mu_;
    PacketRing rx_;
    std::atomic<bool> alertable_ = true;  // a receive found the ring empty: the next packet sets the event
    std::atomic<bool> signalled_ = false;
    std::atomic<int> rx_failure_ = 0;
    std::atomic<uint64_t> dropped_ = 0;

    std::mutex tx_producer_mu_, tx_consumer_mu_;
    PacketRing tx_;
    std::atomic<uint32_t> sender_idle_ = 0;  // 1 while the sending thread sleeps, waiting for a packet
    std::condition_variable taken_cv_;       // a test waiting in take_sent (memory back end)
    std::atomic<int> takers_waiting_ = 0;

    std::atomic<bool> stopping_ = false;
    std::thread receiver_;
    std::thread sender_;
};

}  // namespace zelk::wintun_standin
