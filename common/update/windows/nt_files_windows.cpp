#include "common/update/windows/nt_files.h"

#include "common/base/windows/wide_text.h"
#include "common/fs/files.h"
#include "common/update/folder.h"

namespace zelk::update::win {
namespace {

std::string messageOf(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n > 0 && text ? std::wstring(text, n) : L"error " + std::to_wstring(code);
    if (text) ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return zelk::win::narrow(message);
}

}  // namespace

Error winError(const std::string& op, const std::filesystem::path& path, DWORD code) {
    return Error(op + " " + fs::pathText(path) + ": " + messageOf(code), static_cast<int>(code));
}

Error linkRefused(const std::filesystem::path& path) {
    return Error("link or junction in the way: " + fs::pathText(path) + " (it is not followed)", kLinkRefused);
}

HANDLE openRelative(HANDLE root, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                    DWORD* error, PSECURITY_DESCRIPTOR security) {
    const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                                           nullptr, 0);
    if (wide <= 0 || wide > 32767) {
        *error = ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    std::wstring text(static_cast<size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), text.data(), wide);
    UNICODE_STRING objectName;
    objectName.Buffer = text.data();
    objectName.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes;
    // Names compare as the Win32 layer compares them: without regard to case.
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, root, security);
    IO_STATUS_BLOCK io{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                           share, disposition,
                                           options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) {
        *error = ::RtlNtStatusToDosError(status);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

DWORD attributesOf(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return INVALID_FILE_ATTRIBUTES;
    return info.FileAttributes;
}

}  // namespace zelk::update::win
