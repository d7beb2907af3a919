// libFuzzer target: the app's readers of the maker's web API answers, from the text as it
// arrives (one JSON value, read by the rule every outside text follows) to what the main and
// account screens take from it: tokens, server health and metrics by server, the telemetry
// row, notifications with their banner and toasts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QString>

#include "app/models/auth_tokens.h"
#include "app/models/data_error.h"
#include "app/models/profile.h"
#include "app/screens/home/telemetry_records.h"
#include "common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk;
    using namespace zelk::app;
    auto answer = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!answer) return 0;
    try {
        (void)AuthTokens::fromJson(*answer);
    } catch (const DataError&) {
    }
    const telemetry::RecordsByServer records = telemetry::indexByServerName(*answer);
    const json::Json* first = records.empty() ? nullptr : &records.begin()->second;
    const json::Json* last = records.empty() ? nullptr : &records.rbegin()->second;
    (void)telemetry::telemetryRow(first, last);
    if (first) (void)telemetry::textOf(*first, "status");
    const auto items = telemetry::notificationItems(*answer, [](const QString& id) { return id == QLatin1String("n2"); });
    (void)telemetry::pickBanner(items);
    for (const json::Json& item : items) {
        (void)telemetry::isToast(item);
        (void)telemetry::isDismissible(item);
        (void)telemetry::toastText(item);
        (void)telemetry::notificationImportance(item);
    }
    return 0;
}
