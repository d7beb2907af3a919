#include "app/models/custom_profile_entry.h"

#include <utility>

#include "app/models/data_error.h"

namespace zelk::app {
namespace {

QString textMember(const json::Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return {};
    if (!it->is_string()) throw DataError(std::string("custom server member \"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

CustomProfileEntry CustomProfileEntry::fromMap(const json::Json& map, LocalTimestamp now) {
    if (!map.is_object()) throw DataError("custom server entry is not an object");
    CustomProfileEntry e{textMember(map, "id"),      textMember(map, "url"),     textMember(map, "name"),
                         textMember(map, "country"), textMember(map, "core_id"), now};
    if (const auto it = map.find("created_at"); it != map.end() && it->is_string()) {
        if (auto at = LocalTimestamp::parseIso8601(QString::fromStdString(it->get<std::string>()))) e.createdAt = *at;
    }
    return e;
}

json::Json CustomProfileEntry::toMap() const {
    json::Json map = json::Json::object();
    map["id"] = id.toStdString();
    map["url"] = url.toStdString();
    map["name"] = name.toStdString();
    map["country"] = country.toStdString();
    map["core_id"] = coreId.toStdString();
    map["created_at"] = createdAt.toIso8601().toStdString();
    return map;
}

CustomProfileEntry CustomProfileEntry::copyWith(QString coreId_, QString country_, QString name_,
                                                std::optional<QString> url_) const {
    CustomProfileEntry e = *this;
    e.coreId = std::move(coreId_);
    e.country = std::move(country_);
    e.name = std::move(name_);
    if (url_) e.url = std::move(*url_);
    return e;
}

}  // namespace zelk::app
