#pragma once
// Writes a "vless://" share link from the manual entry's fields, in the form the core's link
// reader takes.

#include <QString>

#include "app/models/vpn_config.h"

namespace zelk::app {

class VlessUrlParser {
public:
    // "vless://uuid@address:port?type=tcp&security=...": uuid and address as they are, every
    // parameter value percent-encoded as a URI component, no fragment.
    static QString generateVlessUrl(const VpnConfig& config);

    // Each UTF-8 byte as "%XX" (upper-case hex) except ASCII letters, digits and - _ . ! ~ * ' ( ).
    static QString encodeComponent(const QString& value);
};

}  // namespace zelk::app
