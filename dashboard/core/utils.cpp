#include "dashboard/core/utils.hpp"

#include "base/platform.hpp"

namespace dash::utils {

std::filesystem::path resource_path(const std::string& relative_path, const std::string& file_obj) {
    std::filesystem::path base = platform::program_dir();
    if (base.empty()) {
        std::filesystem::path src(file_obj);
        base = src.is_absolute() ? src.parent_path()
                                 : std::filesystem::path(KOVADASH_SOURCE_FILE_DIR);
    }
    return base / relative_path;
}

}  // namespace dash::utils
