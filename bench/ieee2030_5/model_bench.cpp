// Parse and write rates of the resource model beside python3 xmltodict on the same documents,
// measured in alternating rounds of one run (a round of ours, then one of xmltodict's), so
// a loaded machine slows both alike. Both run on one processor (the one the benchmark starts
// on, inherited by the python child) so neither gets a faster core than the other.
// Prints every measurement as it is taken, then the median rates and their ratio per document.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_child.hpp"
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
            kovadash_bench::remove_on_signal(files_.back());
            std::ofstream(files_.back(), std::ios::binary) << docs[i].xml;
            args.push_back(files_.back());
        }
        try {
            child_.emplace(args);
            const std::string line = child_->line(std::chrono::seconds(30));
            if (line.rfind("ready", 0) != 0) throw std::runtime_error("answered " + line);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    ~Peer() {
        child_.reset();
        for (const auto& f : files_) std::remove(f.c_str());
    }

    bool ready() const { return child_.has_value(); }

    /// The rate, or nullopt once the peer has failed (reported, and not asked again).
    std::optional<double> measure(const char* op, std::size_t doc, double seconds) {
        if (!child_) return std::nullopt;
        try {
            child_->send(std::string(op) + " " + std::to_string(doc) + " " +
                         std::to_string(seconds) + "\n");
            const auto wait = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30000);
            return std::stod(child_->line(wait));
        } catch (const std::exception& e) {
            fail(e.what());
            return std::nullopt;
        }
    }

private:
    void fail(const std::string& why) {
        std::printf("python3 xmltodict failed (%s): the model's rates only from here on\n",
                    why.c_str());
        std::fflush(stdout);
        child_.reset();
    }

    std::optional<kovadash_bench::Child> child_;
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

constexpr const char* USAGE = R"(Usage: ieee2030_5_model_bench [options]
  --rounds N    alternating rounds; the median of each figure is kept (7)
  --seconds S   length of one measurement (0.25)
  -h, --help    this text
)";

void print_measure(int round, const Document& doc, const char* op, const char* side, double r) {
    std::printf("round %d %-20s %-5s %-9s %12.0f/s\n", round + 1, doc.name, op, side, r);
    std::fflush(stdout);
}

int run(int rounds, double seconds) {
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
    if (!mkdtemp(dir_template)) throw std::runtime_error("cannot make a temporary folder");
    kovadash_bench::remove_on_signal(dir_template);
    std::printf("%d alternating rounds of %.2f s on processor %d\n", rounds, seconds, cpu);
    std::fflush(stdout);
    std::vector<Rates> rates(docs.size());
    {
        struct RemoveDir {
            const char* path;
            ~RemoveDir() { rmdir(path); }
        } remove_dir{dir_template};
        Peer peer(docs, dir_template);
        const auto theirs = [&](int r, std::size_t d, const char* op, std::vector<double>& out) {
            if (auto v = peer.measure(op, d, seconds)) {
                out.push_back(*v);
                print_measure(r, docs[d], op, "xmltodict", *v);
            }
        };
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t d = 0; d < docs.size(); ++d) {
                const std::string& xml = docs[d].xml;
                rates[d].parse.push_back(rate([&] { parse_content(xml); }, seconds));
                print_measure(r, docs[d], "parse", "model", rates[d].parse.back());
                theirs(r, d, "parse", rates[d].peer_parse);
                auto obj = parse_content(xml);
                const Element& e = *obj->as_element();
                const auto attributes = namespace_root_attributes();
                rates[d].write.push_back(rate([&] { (void)e.to_xml_str(attributes); }, seconds));
                print_measure(r, docs[d], "write", "model", rates[d].write.back());
                theirs(r, d, "write", rates[d].peer_write);
            }
        }
    }
    std::printf("median rates\n");
    std::printf("  %-6s %14s %14s %10s\n", "", "model", "xmltodict", "ratio");
    for (std::size_t d = 0; d < docs.size(); ++d) {
        std::printf("%s (%zu bytes)\n", docs[d].name, docs[d].xml.size());
        print_row("parse", median(rates[d].parse), median(rates[d].peer_parse));
        print_row("write", median(rates[d].write), median(rates[d].peer_write));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    double seconds = 0.25;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        const bool known = a == "--rounds" || a == "--seconds";
        if (!known || i + 1 >= argc) {
            std::fprintf(stderr, "bad argument %s\n%s", a.c_str(), USAGE);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--rounds")
            rounds = std::max(1, std::atoi(v));
        else
            seconds = std::max(0.01, std::atof(v));
    }
    kovadash_bench::stop_children_on_signals();
    try {
        return run(rounds, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ieee2030_5_model_bench: %s\n", e.what());
        return 1;
    }
}
