/* The package test's reader of a program's identity, as Windows sees it: for each file named on
 * the command line, its version block (the fixed file version and the US English strings, read
 * with GetFileVersionInfoW and VerQueryValueW) and its manifest (resource 1 of RT_MANIFEST, the
 * one the loader reads), one "key: value" line each, the manifest on one line. */

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static const wchar_t* const kStrings[] = {L"CompanyName",      L"FileDescription", L"FileVersion",   L"InternalName",
                                          L"OriginalFilename", L"ProductName",     L"ProductVersion"};

static void printUtf8(const wchar_t* text) {
    char out[4096];
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, NULL, NULL);
    fputs(n > 0 ? out : "?", stdout);
}

static void versionBlock(const wchar_t* file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        printf("version: none\n");
        return;
    }
    void* block = malloc(size);
    if (!block || !GetFileVersionInfoW(file, 0, size, block)) {
        printf("version: unreadable\n");
        free(block);
        return;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(block, L"\\", (void**)&fixed, &length) && fixed) {
        printf("fixed: %lu.%lu.%lu.%lu type %lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
               (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
               (unsigned long)LOWORD(fixed->dwFileVersionLS), (unsigned long)fixed->dwFileType);
    }
    for (size_t i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
        wchar_t query[128];
        swprintf(query, 128, L"\\StringFileInfo\\040904e4\\%ls", kStrings[i]);
        wchar_t* value = NULL;
        printUtf8(kStrings[i]);
        fputs(": ", stdout);
        if (VerQueryValueW(block, query, (void**)&value, &length) && value) printUtf8(value);
        fputs("\n", stdout);
    }
    free(block);
}

static void manifest(const wchar_t* file) {
    HMODULE module = LoadLibraryExW(file, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : NULL;
    HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
    const char* text = loaded ? (const char*)LockResource(loaded) : NULL;
    fputs("manifest: ", stdout);
    if (!text) {
        fputs("none", stdout);
    } else {
        const DWORD size = SizeofResource(module, found);
        for (DWORD i = 0; i < size; ++i) {
            if (text[i] != '\r' && text[i] != '\n') fputc(text[i], stdout);
        }
    }
    fputs("\n", stdout);
    if (module) FreeLibrary(module);
}

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        fputs("file: ", stdout);
        printUtf8(argv[i]);
        fputs("\n", stdout);
        versionBlock(argv[i]);
        manifest(argv[i]);
    }
    fflush(stdout);
    return 0;
}
