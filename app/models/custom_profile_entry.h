#pragma once
// One server the user added by share link, kept by the app beside the core's profile made from
// it: the app can import it again when the core has lost that profile, and shows the user's own
// name and country for it.

#include <optional>

#include <QString>

#include "app/models/local_timestamp.h"
#include "common/json/json.h"

namespace zelk::app {

struct CustomProfileEntry {
    QString id;       // the entry's own identifier
    QString url;      // the share link as given; empty for an entry adopted from a core profile
    QString name;     // the user's name for the server; may be empty
    QString country;  // the user's country for the server; may be empty
    QString coreId;   // the core profile made from the link; empty when none
    LocalTimestamp createdAt;

    // Reads "id", "url", "name", "country", "core_id" (absent or null: empty text; another kind
    // throws DataError) and "created_at" (a text in ISO 8601; absent, null, another kind or an
    // unreadable text: `now`).
    static CustomProfileEntry fromMap(const json::Json& map, LocalTimestamp now);
    // The six members in the order above, all texts.
    json::Json toMap() const;
    // The same entry (id, created at) with those replaced; the URL only when given.
    CustomProfileEntry copyWith(QString coreId, QString country, QString name,
                                std::optional<QString> url = std::nullopt) const;

    bool operator==(const CustomProfileEntry&) const = default;
};

}  // namespace zelk::app
