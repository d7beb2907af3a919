#pragma once
// The logon task that starts the app when the user signs in to Windows. zelk_vpn.exe asks for
// administrator rights, and Windows does not start a Run-key program that needs them at logon;
// a Task Scheduler task with the highest run level does, without a prompt. The task lives in the
// scheduler's root folder as "ZelkVPN Autostart (<user's SID>)", one per user, starting the
// program for that user only, at that user's logon.
//
// The scheduler sits behind a seam with its COM calls' HRESULTs: the Task Scheduler 2.0 API
// (ITaskService) on Windows, a folder of task files on Linux. No Qt here, so the Windows
// half builds and runs alone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zelk::app::autostart {

// HRESULTs the operations look at.
inline constexpr int32_t kSOk = 0;
inline constexpr int32_t kHrFileNotFound = int32_t(0x80070002);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr int32_t kHrPathNotFound = int32_t(0x80070003);  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
inline constexpr int32_t kHrAccessDenied = int32_t(0x80070005);  // E_ACCESSDENIED

// The Task Scheduler's root folder, as autostart uses it.
class TaskSchedulerApi {
public:
    virtual ~TaskSchedulerApi() = default;
    // Connects to the scheduler (CoCreateInstance(CLSID_TaskScheduler), ITaskService::Connect
    // for the computer and user) and finds the current user's SID; false (with why) on failure.
    virtual bool initialize(std::string& error) = 0;
    // The current user's SID as text ("S-1-5-21-..."), once initialised.
    virtual std::u16string userSid() const = 0;
    // ITaskFolder::RegisterTask(name, xml, TASK_CREATE_OR_UPDATE, no user, no password,
    // TASK_LOGON_INTERACTIVE_TOKEN): creates the task or replaces its definition.
    virtual int32_t registerTask(const std::u16string& name, const std::u16string& xml) = 0;
    // ITaskFolder::DeleteTask(name, 0).
    virtual int32_t deleteTask(const std::u16string& name) = 0;
    // ITaskFolder::GetTask(name), then IRegisteredTask::get_Enabled into enabled.
    virtual int32_t queryTask(const std::u16string& name, bool& enabled) = 0;
};

// Windows: the Task Scheduler through COM. Here: makeFolderTaskScheduler at
// $XDG_CONFIG_HOME/zelkvpn/tasks (else ~/.config/zelkvpn/tasks).
std::unique_ptr<TaskSchedulerApi> makeSystemTaskScheduler();

#ifndef _WIN32
// The stand-in scheduler: one file "<task name>.xml" per task in folder, holding the definition
// as UTF-8; a file "access.deny" in it refuses registering and deleting (E_ACCESSDENIED), as the
// scheduler refuses a caller without administrator rights a task of the highest run level. The
// user's SID is made from the user id.
std::unique_ptr<TaskSchedulerApi> makeFolderTaskScheduler(std::filesystem::path folder);
#endif

// "ZelkVPN Autostart (<sid>)".
std::u16string logonTaskName(const std::u16string& userSid);
// The task's definition (Task Scheduler schema 1.2): at the logon of that user, as that user
// with the highest run level and an interactive token, the program (in double quotes) from its
// folder; on battery too, without a time limit, at normal priority, never a second instance.
std::u16string logonTaskXml(const std::u16string& executablePath, const std::u16string& userSid);

// Registers the task for the current user; true when the scheduler took it.
bool enableLogonTask(TaskSchedulerApi& tasks, const std::u16string& executablePath);
// Deletes it; true when it is gone (deleted, or it was not there).
bool disableLogonTask(TaskSchedulerApi& tasks);
// True when the current user's task exists and is enabled.
bool isLogonTaskEnabled(TaskSchedulerApi& tasks);

}  // namespace zelk::app::autostart
