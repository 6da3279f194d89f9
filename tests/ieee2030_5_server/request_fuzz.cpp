// One request's bytes: the head reader, then the store's request handling (as the served
// client, so writes are applied). Must never crash; every failure is a reply.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ieee2030_5/server/resource_server.hpp"
#include "ieee2030_5/server/wire.hpp"

namespace srv = ieee2030_5::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("fuzz_2030_5-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    static const srv::Caller caller{"aaaa000000000000000000000000000000000001", 111111111111};
    static std::unique_ptr<srv::ResourceServer> store;
    static unsigned inputs = 0;
    if (!store || ++inputs % 256 == 0) {  // a fresh default tree now and then, served to `caller`
        store = std::make_unique<srv::ResourceServer>(dir / "server.rsc");
        srv::RequestRecord dcap;
        dcap.method = "GET";
        dcap.uri = "/dcap";
        store->process_http(dcap, caller);
    }
    srv::ResourceServer& rs = *store;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto end = srv::find_head_end(bytes);
    if (!end) return 0;
    srv::ParsedHead head;
    try {
        head = srv::parse_head(bytes.substr(0, *end), 0);
    } catch (const std::exception&) {
        return 0;  // not UTF-8: the connection ends
    }
    head.record.body = std::string(bytes.substr(*end));
    rs.process_http(head.record, caller);
    return 0;
}
