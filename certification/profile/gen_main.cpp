// Writes the suite and test files of the profile runnable into a folder (the checked-in
// runnables/korvane_profile is made this way): korvane_profile_gen <folder>
#include <filesystem>
#include <iostream>

#include "certification/profile/profile.hpp"
#include "base/atomic_file.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane_profile_gen <folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        for (const auto& [name, data] : cert::profile::profile_files())
            dash::write_file_atomic(dir / name, data.dump(4) + "\n");
    } catch (const std::exception& e) {
        std::cerr << "korvane_profile_gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
