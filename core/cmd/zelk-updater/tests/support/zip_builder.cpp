#include "support/zip_builder.h"

#include <zip.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelk::updater::testing {

std::string writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open " + path.string());
    for (const auto& e : entries) {
        zip_int64_t index = -1;
        const zip_flags_t encoding = e.rawName ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_UTF_8;
        if (e.kind == ZipEntry::Kind::Folder) {
            index = zip_dir_add(z, e.name.c_str(), encoding);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, encoding | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(z));
        if (e.stored) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (e.kind == ZipEntry::Kind::Symlink) {
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
        }
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close " + path.string());
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelk::updater::testing
