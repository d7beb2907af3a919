#pragma once
// The entry points of wintun.dll as the engine calls them, with their C signatures. Texts are
// UTF-16 with a terminating zero unit (WCHAR on Windows, char16_t everywhere); handles are
// opaque pointers where NULL means failure and the reason is in the thread's last-error code.
// Windows x64 has one calling convention, so no annotation is needed on the pointers.

#include <cstdint>

namespace zelk::engine::wintun {

using AdapterHandle = void*;
using SessionHandle = void*;
using EventHandle = void*;

// Windows' GUID layout.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

extern "C" {
using CreateAdapterFn = AdapterHandle (*)(const char16_t* name, const char16_t* tunnel_type, const Guid* requested);
using OpenAdapterFn = AdapterHandle (*)(const char16_t* name);
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, uint64_t* luid);
using StartSessionFn = SessionHandle (*)(AdapterHandle adapter, uint32_t capacity);
using EndSessionFn = void (*)(SessionHandle session);
using GetReadWaitEventFn = EventHandle (*)(SessionHandle session);
using ReceivePacketFn = uint8_t* (*)(SessionHandle session, uint32_t* size);
using ReleaseReceivePacketFn = void (*)(SessionHandle session, const uint8_t* packet);
using AllocateSendPacketFn = uint8_t* (*)(SessionHandle session, uint32_t size);
using SendPacketFn = void (*)(SessionHandle session, const uint8_t* packet);
}

// System error codes the binding tells apart.
inline constexpr uint32_t kErrorNoMoreItems = 259;  // ERROR_NO_MORE_ITEMS: the ring is empty

// The largest IP packet Wintun carries.
inline constexpr uint32_t kMaxIpPacketSize = 0xFFFF;

}  // namespace zelk::engine::wintun
