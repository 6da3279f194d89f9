// The DER simulator program: builds the devices of one run from the command line, serves them
// until Ctrl+C or SIGTERM, then stops every device in order.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "dashboard/dureza/launcher.hpp"
#ifdef KOVADASH_HAVE_DUREZA_PHYSICS
#include "dashboard/dureza/physics/simulation_factory.hpp"
#endif
#ifdef KOVADASH_HAVE_DUREZA_CSIP
#include "dashboard/dureza/csip/csip_client.hpp"
#endif

int main(int argc, char** argv) {
    using namespace dash::dureza;
    Args args;
    if (auto code = parse_args(argc, argv, args)) return *code;
    // The log's echo is the program's output. Its printer writes whole batches straight to the
    // descriptor, after what stdio holds, so standard output needs no line buffering of its own.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    logger().console = true;
    LaunchOptions options;
#ifdef KOVADASH_HAVE_DUREZA_PHYSICS
    options.simulations = physics::simulation_factory();
#endif
#ifdef KOVADASH_HAVE_DUREZA_CSIP
    options.csip_client = csip::client_factory();
#endif
    boost::asio::io_context signals_io;
    boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    std::unique_ptr<SimulatorSupervisor> supervisor;
    try {
        supervisor = start_simulators(args, options);
    } catch (const std::exception& e) {
        logger().log(std::string("Unable to start the simulator: ") + e.what(), LOG_MSG_ERROR,
                     std::nullopt, LOG_MODULE_LAB);
        return 1;
    }
    signals.async_wait([&](const boost::system::error_code&, int) { supervisor->stop(); });
    signals_io.run();
    return 0;
}
