#pragma once
// Variables of the environment that make a program load code or configuration from a path they
// name: Qt's plug-in and QML paths, OpenSSL's configuration, engines and providers. On Windows an
// elevated program inherits the user's environment, which any program of the user sets
// (HKCU\Environment), so a DLL in a folder the user writes would be loaded as administrator. The
// elevated programs drop them first thing in their mains, before Qt or OpenSSL starts.

#include <span>
#include <string_view>

namespace zelk::guard {

inline constexpr std::string_view kSteeringVariables[] = {
    "QT_PLUGIN_PATH",  "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QML_IMPORT_PATH", "QML2_IMPORT_PATH",
    "OPENSSL_CONF",    "OPENSSL_ENGINES",
    "OPENSSL_MODULES",
};

// Removes each of kSteeringVariables from this process's environment (on Windows both the C
// runtime's copy, which Qt and OpenSSL read, and the process's own).
void dropSteeringVariables();

}  // namespace zelk::guard
