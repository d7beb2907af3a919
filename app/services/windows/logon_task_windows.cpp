// The logon task through the Task Scheduler 2.0 API (taskschd.h), in process: no schtasks.exe
// child of an elevated program, no definition written to a temporary file for it to read back,
// and HRESULTs rather than localised text to tell "not there" from "refused". The calls run on
// the app's thread (a single-threaded apartment, as the runner sets it up).

#include <windows.h>
#include <oleauto.h>
#include <sddl.h>
#include <taskschd.h>

#include <string>
#include <system_error>

#include "app/services/logon_task.h"

namespace zelk::app::autostart {
namespace {

std::string describe(HRESULT hr) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
    return std::string(hex) + " " + std::system_category().message(static_cast<int>(hr));
}

// A BSTR for the length of one call.
class Bstr {
public:
    explicit Bstr(const std::u16string& text)
        : _b(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return _b; }

private:
    BSTR _b;
};

// Releases a COM interface when the scope ends.
template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

VARIANT emptyVariant() {
    VARIANT v;
    VariantInit(&v);
    return v;
}

// The SID of the user this process runs as (GetTokenInformation(TokenUser), ConvertSidToStringSidW).
bool currentUserSid(std::u16string& sid, std::string& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = "OpenProcessToken: " + describe(HRESULT_FROM_WIN32(GetLastError()));
        return false;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!got) {
        error = "GetTokenInformation: " + describe(HRESULT_FROM_WIN32(err));
        return false;
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        error = "ConvertSidToStringSidW: " + describe(HRESULT_FROM_WIN32(GetLastError()));
        return false;
    }
    sid.assign(reinterpret_cast<const char16_t*>(text));
    LocalFree(text);
    return true;
}

class ComTaskScheduler final : public TaskSchedulerApi {
public:
    ~ComTaskScheduler() override {
        if (_root) _root->Release();
        if (_service) _service->Release();
        if (_comStarted) CoUninitialize();
    }

    bool initialize(std::string& error) override {
        if (_root) {
            error = "the Task Scheduler is connected already";
            return false;
        }
        // A thread that has COM already keeps its apartment (S_FALSE, or RPC_E_CHANGED_MODE for
        // a multithreaded one, where the scheduler's objects work as well).
        const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(init)) {
            _comStarted = true;
        } else if (init != RPC_E_CHANGED_MODE) {
            error = "CoInitializeEx: " + describe(init);
            return false;
        }
        HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                      reinterpret_cast<void**>(&_service));
        if (FAILED(hr)) {
            error = "CoCreateInstance(TaskScheduler): " + describe(hr);
            return false;
        }
        // The local computer, as the calling user.
        hr = _service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant());
        if (FAILED(hr)) {
            error = "ITaskService::Connect: " + describe(hr);
            return false;
        }
        hr = _service->GetFolder(Bstr(u"\\"), &_root);
        if (FAILED(hr)) {
            _root = nullptr;
            error = "ITaskService::GetFolder: " + describe(hr);
            return false;
        }
        return currentUserSid(_sid, error);
    }

    std::u16string userSid() const override { return _sid; }

    int32_t registerTask(const std::u16string& name, const std::u16string& xml) override {
        if (!_root) return E_POINTER;
        Released<IRegisteredTask> task;
        return _root->RegisterTask(Bstr(name), Bstr(xml), TASK_CREATE_OR_UPDATE, emptyVariant(), emptyVariant(),
                                   TASK_LOGON_INTERACTIVE_TOKEN, emptyVariant(), &task.p);
    }

    int32_t deleteTask(const std::u16string& name) override {
        if (!_root) return E_POINTER;
        return _root->DeleteTask(Bstr(name), 0);
    }

    int32_t queryTask(const std::u16string& name, bool& enabled) override {
        enabled = false;
        if (!_root) return E_POINTER;
        Released<IRegisteredTask> task;
        const HRESULT hr = _root->GetTask(Bstr(name), &task.p);
        if (FAILED(hr)) return hr;
        VARIANT_BOOL on = VARIANT_FALSE;
        const HRESULT got = task.p->get_Enabled(&on);
        if (FAILED(got)) return got;
        enabled = on != VARIANT_FALSE;
        return S_OK;
    }

private:
    bool _comStarted = false;
    ITaskService* _service = nullptr;
    ITaskFolder* _root = nullptr;
    std::u16string _sid;
};

}  // namespace

std::unique_ptr<TaskSchedulerApi> makeSystemTaskScheduler() { return std::make_unique<ComTaskScheduler>(); }

}  // namespace zelk::app::autostart
