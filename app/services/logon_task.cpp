#include "app/services/logon_task.h"

namespace zelk::app::autostart {
namespace {

// Text placed into an XML element.
std::u16string xmlText(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        case u'\'': out += u"&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::u16string folderOf(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

bool absent(int32_t hr) { return hr == kHrFileNotFound || hr == kHrPathNotFound; }

}  // namespace

std::u16string logonTaskName(const std::u16string& userSid) { return u"ZelkVPN Autostart (" + userSid + u")"; }

std::u16string logonTaskXml(const std::u16string& executablePath, const std::u16string& userSid) {
    const std::u16string user = xmlText(userSid);
    // Defaults that would hurt: DisallowStartIfOnBatteries (true), ExecutionTimeLimit (72 hours,
    // after which the scheduler ends the program) and Priority 7 (below normal, inherited by the
    // core and everything it starts).
    return u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           u"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           u"  <RegistrationInfo>\n"
           u"    <Author>ZelkVPN</Author>\n"
           u"    <Description>Starts ZelkVPN when you sign in to Windows.</Description>\n"
           u"  </RegistrationInfo>\n"
           u"  <Triggers>\n"
           u"    <LogonTrigger>\n"
           u"      <Enabled>true</Enabled>\n"
           u"      <UserId>" +
           user +
           u"</UserId>\n"
           u"    </LogonTrigger>\n"
           u"  </Triggers>\n"
           u"  <Principals>\n"
           u"    <Principal id=\"Author\">\n"
           u"      <UserId>" +
           user +
           u"</UserId>\n"
           u"      <LogonType>InteractiveToken</LogonType>\n"
           u"      <RunLevel>HighestAvailable</RunLevel>\n"
           u"    </Principal>\n"
           u"  </Principals>\n"
           u"  <Settings>\n"
           u"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
           u"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
           u"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
           u"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           u"    <Priority>5</Priority>\n"
           u"    <Enabled>true</Enabled>\n"
           u"  </Settings>\n"
           u"  <Actions Context=\"Author\">\n"
           u"    <Exec>\n"
           u"      <Command>" +
           xmlText(u"\"" + executablePath + u"\"") +
           u"</Command>\n"
           u"      <WorkingDirectory>" +
           xmlText(folderOf(executablePath)) +
           u"</WorkingDirectory>\n"
           u"    </Exec>\n"
           u"  </Actions>\n"
           u"</Task>\n";
}

bool enableLogonTask(TaskSchedulerApi& tasks, const std::u16string& executablePath) {
    const std::u16string sid = tasks.userSid();
    return tasks.registerTask(logonTaskName(sid), logonTaskXml(executablePath, sid)) == kSOk;
}

bool disableLogonTask(TaskSchedulerApi& tasks) {
    const int32_t hr = tasks.deleteTask(logonTaskName(tasks.userSid()));
    return hr == kSOk || absent(hr);
}

bool isLogonTaskEnabled(TaskSchedulerApi& tasks) {
    bool enabled = false;
    return tasks.queryTask(logonTaskName(tasks.userSid()), enabled) == kSOk && enabled;
}

}  // namespace zelk::app::autostart
