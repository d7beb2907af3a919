#pragma once
// How zelkvpn-core.exe ends when it cannot serve, for the programs that start it (the runner, the
// app's client).

namespace zelk::api {

// The core could not listen on its address: another program holds it (or the system refuses
// it). It has logged the address and, where the system tells it, the program that holds it.
inline constexpr int kExitAddressUnavailable = 3;

}  // namespace zelk::api
