#include "app/models/profile.h"

#include <limits>
#include <utility>

#include "app/models/data_error.h"

namespace zelk::app {
namespace {

const json::Json* member(const json::Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

QString textMember(const json::Json& obj, const char* key, const QString& fallback = {}) {
    const json::Json* v = member(obj, key);
    if (!v) return fallback;
    if (!v->is_string()) throw DataError(std::string("profile member \"") + key + "\" is not a text");
    return QString::fromStdString(v->get<std::string>());
}

int portMember(const json::Json& server) {
    const json::Json* v = member(server, "port");
    if (!v) return 0;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())) {
        return int(v->get<uint64_t>());
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        const int64_t n = v->get<int64_t>();
        if (n >= std::numeric_limits<int>::min()) return int(n);
    }
    throw DataError("profile member \"port\" is not an integer");
}

}  // namespace

Profile::Profile(QString id_, QString name_, QString country_, QString city_, QString address_, int port_, QStringList tags_,
                 QString source_)
    : id(std::move(id_)),
      name(std::move(name_)),
      country(std::move(country_)),
      city(std::move(city_)),
      address(std::move(address_)),
      port(port_),
      tags(std::move(tags_)),
      source(std::move(source_)) {}

Profile Profile::fromMap(const json::Json& map) {
    if (!map.is_object()) throw DataError("profile record is not an object");
    static const json::Json kNoServer = json::Json::object();
    const json::Json* server = member(map, "server");
    if (server && !server->is_object()) throw DataError("profile member \"server\" is not an object");
    if (!server) server = &kNoServer;

    QStringList tags;
    if (const json::Json* t = member(map, "tags"); t && t->is_array()) {
        for (const auto& tag : *t) {
            if (tag.is_string()) tags.append(QString::fromStdString(tag.get<std::string>()));
        }
    }
    return Profile(textMember(map, "id"), textMember(map, "name"), textMember(map, "country"), textMember(map, "city"),
                   textMember(*server, "address"), portMember(*server), std::move(tags),
                   textMember(map, "source", QStringLiteral("preset")));
}

QString Profile::endpoint() const { return address + QLatin1Char(':') + QString::number(port); }

QString Profile::displayName() const {
    if (!country.isEmpty()) return country;
    if (!name.isEmpty()) return name;
    return QStringLiteral("Unknown");
}

QString Profile::cityName() const {
    if (!city.isEmpty()) return city;
    if (!name.isEmpty()) return name;
    return QStringLiteral("Unknown");
}

bool Profile::isUserSource() const { return source.toLower() == QLatin1String("user"); }

}  // namespace zelk::app
