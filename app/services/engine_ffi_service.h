#pragma once
// The start-up check of the engine library: zelk_engine.dll beside the program must load and
// offer the nine exports the app knows. The answer decides between the normal app and the
// error screen. None of the exports is ever called.

#include <QString>

namespace zelk::app {

inline constexpr const char* kEngineLibraryFile = "zelk_engine.dll";

class EngineFfiService {
public:
    // Probes <folder>/zelk_engine.dll at once.
    explicit EngineFfiService(const QString& folder);
    EngineFfiService(const EngineFfiService&) = delete;
    EngineFfiService& operator=(const EngineFfiService&) = delete;

    // True only when the library opened and all nine exports were found.
    bool isLoaded() const { return _isLoaded; }

private:
    void _loadLibrary(const QString& folder);

    // Once opened the library is never closed.
    void* _library = nullptr;
    bool _isLoaded = false;
};

}  // namespace zelk::app
