// Writes the register image (from the marker on) of a device file, for the peers of the
// browser test and the benchmark: device_image <program folder> <device file> <image file>.
#include <fstream>
#include <iostream>

#include "base/atomic_file.hpp"
#include "korvane2/device.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/model_defs.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: device_image <program folder> <device file> <image file>\n";
        return 2;
    }
    try {
        std::filesystem::path root = argv[1];
        korvane2::set_model_defs_path({root / "models", root / "dureza_models"});
        korvane2::Device dev;
        dev._set_dict(dash::json_parse(dash::read_file(argv[2])));
        korvane2::Bytes img = korvane2::encode_device(dev);
        std::ofstream(argv[3], std::ios::binary)
            .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
