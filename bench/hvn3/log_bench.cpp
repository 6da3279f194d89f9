// Rows per second into one bounded log, one transaction per row and per batch of rows, and the
// time from a row written to its "monitor" message arriving at a websocket client.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <random>

#include "dashboard/hvn3/log_service.hpp"
#include "dashboard/hvn3/logger.hpp"
#include "dashboard/hvn3/websocket.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchDir {
    fs::path path =
        fs::temp_directory_path() / ("hvn3-bench-" + std::to_string(std::random_device{}()));
    BenchDir() { fs::create_directories(path); }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_LogRowsAtTheRowLimit(benchmark::State& state) {
    BenchDir dir;
    dash::hvn3::SQLiteLog log("bench", dir.path, 2500);
    for (int i = 0; i < 2500; ++i) log.log("fill");  // every further row trims one
    for (auto _ : state) log.log("a line the agent printed, of a typical length for its output");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRowsAtTheRowLimit)->Unit(benchmark::kMicrosecond);

// The same rows, `range(0)` to a transaction (as the 2030.5 server's writer gathers them).
void BM_LogBatchesAtTheRowLimit(benchmark::State& state) {
    BenchDir dir;
    dash::hvn3::SQLiteLog log("bench", dir.path, 2500);
    for (int i = 0; i < 2500; ++i) log.log("fill");
    const dash::hvn3::LogFields row{
        .msg = "a line the agent printed, of a typical length for its output"};
    const std::vector<dash::hvn3::LogFields> batch(static_cast<std::size_t>(state.range(0)), row);
    for (auto _ : state) log.log_batch(batch);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogBatchesAtTheRowLimit)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// A busy 2030.5 server's batch: `range(0)` texts, a request's record and its reply's in turn
// (sizes of a kept-alive GET "/dcap"), bound in place.
void BM_LogTextBatchesAtTheRowLimit(benchmark::State& state) {
    BenchDir dir;
    dash::hvn3::SQLiteLog log("bench", dir.path, 2500);
    const std::string request(300, 'q'), reply(900, 'r');
    std::vector<dash::hvn3::LogText> batch;
    for (int i = 0; i < state.range(0); ++i)
        batch.push_back({i % 2 ? dash::hvn3::LOG_DATA_IN : dash::hvn3::LOG_DATA_OUT,
                         i % 2 ? std::string_view(reply) : std::string_view(request)});
    for (int i = 0; i < 2500 / state.range(0) + 1; ++i) log.log_texts(batch);
    for (auto _ : state) log.log_texts(batch);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogTextBatchesAtTheRowLimit)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_RowToMonitorMessage(benchmark::State& state) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    BenchDir dir;
    auto log = std::make_shared<dash::hvn3::SQLiteLog>("bench", dir.path, 2500);
    dash::hvn3::WebSocketServiceServer server("127.0.0.1", 0);
    server.add_service_path<dash::hvn3::LogService>("/log", log);
    server.start();
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
    ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/log");
    ws.write(net::buffer(std::string(R"({"op": "add_monitor", "req_id": 1})")));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    for (auto _ : state) {
        log->log("row");
        buf.clear();
        ws.read(buf);  // the monitor message of that row
    }
    ws.close(websocket::close_code::normal);
    server.close();
}
BENCHMARK(BM_RowToMonitorMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
