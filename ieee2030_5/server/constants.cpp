#include "ieee2030_5/server/constants.hpp"

#include <array>
#include <utility>

#include "base/constants.hpp"
#include "base/platform.hpp"

namespace ieee2030_5::server {

std::optional<int> http_code(std::string_view reason) {
    static constexpr std::array<std::pair<std::string_view, int>, 9> codes{
        {{OK, 200},
         {CREATED, 201},
         {NO_CONTENT, 204},
         {MOVED_PERMANENTLY, 301},
         {BAD_REQUEST, 400},
         {UNAUTHORIZED, 401},
         {NOT_FOUND, 404},
         {METHOD_NOT_ALLOWED, 405},
         {INTERNAL_SERVER_ERROR, 500}}};
    for (const auto& [r, c] : codes)
        if (r == reason) return c;
    return std::nullopt;
}

std::filesystem::path default_data_dir() {
    std::filesystem::path p = dash::platform::home_dir();
    for (const auto& part : dash::constants::DEFAULT_CONFIG_PATH) p /= std::string(part);
    return p / std::string(DATA_FOLDER);
}

}  // namespace ieee2030_5::server
