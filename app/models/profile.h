#pragma once
// The app's reading of one profile record of the core: the fields the screens show and the
// identifier they connect with.

#include <memory>

#include <QString>
#include <QStringList>

#include "common/json/json.h"

namespace zelk::app {

struct Profile {
    QString id;
    QString name;
    QString country;
    QString city;
    QString address;
    int port = 0;
    QStringList tags;
    QString source;

    Profile() = default;
    Profile(QString id, QString name, QString country, QString city, QString address, int port, QStringList tags,
            QString source);

    // Reads one record of the core. Absent or null members take their defaults (source
    // "preset", everything else empty or 0); a member of another kind throws DataError.
    static Profile fromMap(const json::Json& map);

    // "address:port"; an IPv6 address is not bracketed.
    QString endpoint() const;
    // Country, else name, else "Unknown".
    QString displayName() const;
    // City, else name, else "Unknown".
    QString cityName() const;
    bool isUserSource() const;

    bool operator==(const Profile&) const = default;
};

// A profile record as the screens hold it: records are shared, never copied, so "the selected
// profile is one of this list" asks for this very record, not for one with the same identifier
// kept from an earlier load.
using ProfilePtr = std::shared_ptr<const Profile>;

}  // namespace zelk::app
