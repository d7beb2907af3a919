#include "app/services/engine_ffi_service.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <QDebug>
#include <QDir>

#include "app/services/engine_library.h"
#include "common/fs/files.h"

namespace zelk::app {
namespace {

// Looks up one export under the C signature the app binds it with.
template <class Signature>
Signature* bind(void* library, const char* name) {
    auto address = engine_library::symbol(library, name);
    if (!address) throw std::runtime_error(address.error().message());
    return reinterpret_cast<Signature*>(*address);
}

}  // namespace

EngineFfiService::EngineFfiService(const QString& folder) { _loadLibrary(folder); }

void EngineFfiService::_loadLibrary(const QString& folder) {
    try {
        const QString file = QDir(folder).absoluteFilePath(QString::fromLatin1(kEngineLibraryFile));
        auto opened = engine_library::open(fs::pathFromText(file.toStdString()));
        if (!opened) throw std::runtime_error(opened.error().message());
        _library = *opened;
        // The signatures are the engine's own declarations; the bindings are dropped at once.
        (void)bind<int32_t(const char*)>(_library, "zelk_vpn_init");
        (void)bind<int32_t()>(_library, "zelk_vpn_start");
        (void)bind<int32_t()>(_library, "zelk_vpn_stop");
        (void)bind<int32_t()>(_library, "zelk_vpn_is_running");
        (void)bind<char*()>(_library, "zelk_vpn_get_stats");
        (void)bind<char*(std::size_t)>(_library, "zelk_vpn_get_logs");
        (void)bind<void(char*)>(_library, "zelk_free_string");
        (void)bind<char*()>(_library, "zelk_get_version");
        (void)bind<int32_t(uint8_t)>(_library, "zelk_set_log_level");
        _isLoaded = true;
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Engine library failed to load: ") + QString::fromUtf8(e.what());
        _isLoaded = false;
    }
}

}  // namespace zelk::app
