// Autostart's Windows half against a real Task Scheduler and registry (wine's, in CI): an old
// Run value written as earlier versions did, the logon task registered and the old value removed
// (as the app's enable does), the task found, its stored definition read back, the task deleted,
// not found, deleted again. One line per step for autostart_wine.py to compare.

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include <cstdio>
#include <string>

#include "app/services/logon_task.h"
#include "app/services/run_key.h"

namespace {

using namespace zelk::app::autostart;

std::string narrow(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}
std::string narrow(const std::u16string& s) { return narrow(std::wstring(s.begin(), s.end())); }

// The Run value as the registry holds it: "type=<n> data=<text>", or "absent".
std::string runValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return "no key";
    }
    DWORD type = 0;
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    const LONG rc = RegQueryValueExW(key, L"ZelkVPN", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "absent";
    return "type=" + std::to_string(type) + " data=" + narrow(data);
}

// The task's definition as the scheduler stored it (IRegisteredTask::get_Xml), on one line.
std::string storedDefinition(const std::u16string& name) {
    ITaskService* service = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(&service)))) {
        return "no scheduler";
    }
    VARIANT empty;
    VariantInit(&empty);
    std::string out = "not found";
    ITaskFolder* root = nullptr;
    BSTR slash = SysAllocString(L"\\");
    BSTR taskName = SysAllocString(std::wstring(name.begin(), name.end()).c_str());
    IRegisteredTask* task = nullptr;
    BSTR xml = nullptr;
    if (SUCCEEDED(service->Connect(empty, empty, empty, empty)) && SUCCEEDED(service->GetFolder(slash, &root)) &&
        SUCCEEDED(root->GetTask(taskName, &task)) && SUCCEEDED(task->get_Xml(&xml))) {
        out.clear();
        for (const wchar_t* p = xml; *p; ++p) {
            if (*p != L'\r' && *p != L'\n') out += narrow(std::wstring(1, *p));
        }
    }
    SysFreeString(xml);
    if (task) task->Release();
    if (root) root->Release();
    SysFreeString(taskName);
    SysFreeString(slash);
    service->Release();
    return out;
}

void step(const char* name, bool result) { std::printf("%s: %s\n", name, result ? "true" : "false"); }

}  // namespace

int main() {
    auto tasks = makeSystemTaskScheduler();
    auto runKey = makeSystemRunKeyApi();
    std::string error;
    if (!tasks->initialize(error) || !runKey->initialize(error)) {
        std::printf("initialize: false (%s)\n", error.c_str());
        return 1;
    }
    std::printf("initialize: true\n");
    std::printf("initialize again: %s\n", tasks->initialize(error) ? "true" : "false");
    std::printf("task: %s\n", narrow(logonTaskName(tasks->userSid())).c_str());

    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::u16string path(reinterpret_cast<const char16_t*>(self));
    std::printf("program: %s\n", narrow(self).c_str());

    step("old run value written", writeRunValue(*runKey, path));
    step("query", isLogonTaskEnabled(*tasks));
    step("enable", enableLogonTask(*tasks, path));
    step("old run value removed", removeRunValue(*runKey));
    std::printf("run value: %s\n", runValue().c_str());
    step("query", isLogonTaskEnabled(*tasks));
    std::printf("definition: %s\n", storedDefinition(logonTaskName(tasks->userSid())).c_str());
    step("enable again", enableLogonTask(*tasks, path));
    step("disable", disableLogonTask(*tasks));
    step("query", isLogonTaskEnabled(*tasks));
    std::printf("definition: %s\n", storedDefinition(logonTaskName(tasks->userSid())).c_str());
    step("disable again", disableLogonTask(*tasks));
    std::fflush(stdout);
    return 0;
}
