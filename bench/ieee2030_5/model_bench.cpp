// Parse and write rates of the resource model beside python3 xmltodict on the same documents,
// measured in alternating rounds of one run (a round of ours, then one of xmltodict's), so
// a loaded machine slows both alike. Both run on one processor (the one the benchmark starts
// on, inherited by the python child) so neither gets a faster core than the other.
// Prints the median rates and their ratio per document.
//   ieee2030_5_model_bench [--rounds N] [--seconds S]
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "ieee2030_5/model/element.hpp"

namespace {

using dash::Json;
using namespace ieee2030_5;

std::string mirror_usage_point_list() {
    Json readings = Json::array();
    const int uoms[] = {5, 29, 33, 38, 61, 63, 65, 71, 72, 73, 106};
    for (int i = 0; i < 11; ++i) {
        readings.push_back(
            {{"href", "/mup/1/" + std::to_string(i + 1)},
             {"mRID", "00005B4EB2130000006E00009182"},
             {"description", "reading " + std::to_string(i)},
             {"ReadingType",
              {{"accumulationBehaviour", 4}, {"uom", uoms[i]}, {"powerOfTenMultiplier", -2}}},
             {"MirrorReadingSet",
              Json::array({{{"href", "/mup/1/" + std::to_string(i + 1) + "/rs"},
                            {"Reading", Json::array({{{"value", 12345 + i}}})}}})}});
    }
    Json d = {{"MirrorUsagePointList",
               {{"href", "/mup"},
                {"all", 1},
                {"results", 1},
                {"MirrorUsagePoint",
                 Json::array({{{"href", "/mup/1"},
                               {"mRID", "00005B4EB2130000006E00009182"},
                               {"description", "DER 1"},
                               {"deviceLFDI", "0123456789ABCDEF0123456789ABCDEF01234567"},
                               {"postRate", 5},
                               {"MirrorMeterReading", readings}}})}}}};
    return create_element_from_dict(d)->to_xml_str(namespace_root_attributes());
}

std::string der_program_list() {
    Json programs = Json::array();
    for (int i = 1; i <= 4; ++i) {
        std::string p = "/edev/1/fsa/1/derp/" + std::to_string(i);
        programs.push_back({{"href", p},
                            {"mRID", "00005B4EB2130000006F00001183"},
                            {"description", "DERP " + std::to_string(i)},
                            {"primacy", i},
                            {"ActiveDERControlListLink", {{"href", p + "/actderc"}, {"all", 0}}},
                            {"DefaultDERControlLink", {{"href", p + "/dderc"}}},
                            {"DERControlListLink", {{"href", p + "/derc"}, {"all", 0}}},
                            {"DERCurveListLink", {{"href", p + "/dc"}, {"all", 1}}}});
    }
    Json d = {{"DERProgramList",
               {{"href", "/edev/1/fsa/1/derp"},
                {"subscribable", 1},
                {"all", 4},
                {"results", 4},
                {"pollRate", 5},
                {"DERProgram", programs}}}};
    return create_element_from_dict(d)->to_xml_str(namespace_root_attributes());
}

struct Document {
    const char* name;
    std::string xml;
};

/// Calls `fn` for `seconds` and returns the calls per second.
template <class Fn>
double rate(Fn&& fn, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::size_t n = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) fn();
        n += 16;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

/// The xmltodict side: python3 running xmltodict_bench.py, one request line per measurement.
class Peer {
public:
    Peer(const std::vector<Document>& docs, const std::string& dir) {
        std::vector<std::string> args = {"/usr/bin/python3", XMLTODICT_SCRIPT};
        for (std::size_t i = 0; i < docs.size(); ++i) {
            files_.push_back(dir + "/" + docs[i].name + ".xml");
            std::ofstream(files_.back(), std::ios::binary) << docs[i].xml;
            args.push_back(files_.back());
        }
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        requests_ = fdopen(to_child[1], "w");
        replies_ = fdopen(from_child[0], "r");
        char line[64];
        ready_ = pid_ != 0 && std::fgets(line, sizeof line, replies_) &&
                 std::strncmp(line, "ready", 5) == 0;
    }

    ~Peer() {
        if (requests_) std::fclose(requests_);
        if (replies_) std::fclose(replies_);
        if (pid_) waitpid(pid_, nullptr, 0);
        for (const auto& f : files_) std::remove(f.c_str());
    }

    bool ready() const { return ready_; }

    std::optional<double> measure(const char* op, std::size_t doc, double seconds) {
        std::fprintf(requests_, "%s %zu %g\n", op, doc, seconds);
        std::fflush(requests_);
        char line[64];
        if (!std::fgets(line, sizeof line, replies_)) return std::nullopt;
        return std::strtod(line, nullptr);
    }

private:
    pid_t pid_ = 0;
    FILE* requests_ = nullptr;
    FILE* replies_ = nullptr;
    bool ready_ = false;
    std::vector<std::string> files_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Rates {
    std::vector<double> parse, write, peer_parse, peer_write;
};

void print_row(const char* op, double ours, double theirs) {
    if (theirs > 0)
        std::printf("  %-6s %12.0f/s %12.0f/s %9.1fx\n", op, ours, theirs, ours / theirs);
    else
        std::printf("  %-6s %12.0f/s %14s %10s\n", op, ours, "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    double seconds = 0.25;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(0.01, std::atof(argv[i + 1]));
    }
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            std::printf("could not pin to processor %d\n", cpu);
    }
    const std::vector<Document> docs = {{"MirrorUsagePointList", mirror_usage_point_list()},
                                        {"DERProgramList", der_program_list()}};
    char dir_template[] = "/tmp/ieee2030_5_bench_XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::vector<Rates> rates(docs.size());
    {
        Peer peer(docs, dir_template);
        if (!peer.ready()) std::printf("python3 xmltodict not available: the model's rates only\n");
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t d = 0; d < docs.size(); ++d) {
                const std::string& xml = docs[d].xml;
                rates[d].parse.push_back(rate([&] { parse_content(xml); }, seconds));
                if (peer.ready())
                    rates[d].peer_parse.push_back(peer.measure("parse", d, seconds).value_or(0));
                auto obj = parse_content(xml);
                const Element& e = *obj->as_element();
                const auto attributes = namespace_root_attributes();
                rates[d].write.push_back(rate([&] { (void)e.to_xml_str(attributes); }, seconds));
                if (peer.ready())
                    rates[d].peer_write.push_back(peer.measure("write", d, seconds).value_or(0));
            }
        }
    }
    rmdir(dir_template);
    std::printf("%d alternating rounds of %.2f s on processor %d; median rates\n", rounds, seconds,
                cpu);
    std::printf("  %-6s %14s %14s %10s\n", "", "model", "xmltodict", "ratio");
    for (std::size_t d = 0; d < docs.size(); ++d) {
        std::printf("%s (%zu bytes)\n", docs[d].name, docs[d].xml.size());
        print_row("parse", median(rates[d].parse), median(rates[d].peer_parse));
        print_row("write", median(rates[d].write), median(rates[d].peer_write));
    }
    return 0;
}
