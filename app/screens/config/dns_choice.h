#pragma once
// The tunnel DNS choice of the configuration screen: the five choices with the list each sends,
// how a typed list is read, and which choice a list from the core shows.

#include <optional>

#include <QString>
#include <QStringList>

namespace zelk::app::dns {

inline constexpr const char* kAutomatic = "Automatic";
inline constexpr const char* kCustom = "Custom";

// "Automatic", "Cloudflare", "Google", "Quad9", "Custom", in the order of the list.
const QStringList& choices();
// The list a preset sends ("Automatic": the empty list); nothing for "Custom" and unknown names.
std::optional<QStringList> presetServers(const QString& choice);

// The typed servers, split at every run of commas and white space, in the order typed, with
// duplicates kept. Nothing when none is left or any piece is not four dotted decimal parts of
// 0 to 255 (a part has no leading zero: the core refuses one, and some readers take it as octal).
std::optional<QStringList> parseDnsInput(const QString& text);

// What a confirmed list shows: the preset whose list it is ("Automatic" for the empty one) with
// an empty custom field, else "Custom" with the list joined by ", " in the field.
struct DnsSelection {
    QString preset;
    QString customText;
    bool operator==(const DnsSelection&) const = default;
};
DnsSelection selectionFor(const QStringList& servers);

// The security card's "DNS Servers": "Automatic"; for "Custom" the trimmed field or "Custom"
// when it is empty; for a preset its servers joined by ", ".
QString dnsSummary(const QString& preset, const QString& customText);

}  // namespace zelk::app::dns
