// Parse and write per second of a mirror usage point list and of a DER program list.
#include "ieee2030_5/model/element.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dash::Json;
using namespace ieee2030_5;

std::string mirror_usage_point_list() {
    Json readings = Json::array();
    const int uoms[] = {5, 29, 33, 38, 61, 63, 65, 71, 72, 73, 106};
    for (int i = 0; i < 11; ++i) {
        readings.push_back({{"href", "/mup/1/" + std::to_string(i + 1)},
                            {"mRID", "00005B4EB2130000006E00009182"},
                            {"description", "reading " + std::to_string(i)},
                            {"ReadingType", {{"accumulationBehaviour", 4}, {"uom", uoms[i]}, {"powerOfTenMultiplier", -2}}},
                            {"MirrorReadingSet", Json::array({{{"href", "/mup/1/" + std::to_string(i + 1) + "/rs"},
                                                               {"Reading", Json::array({{{"value", 12345 + i}}})}}})}});
    }
    Json d = {{"MirrorUsagePointList",
               {{"href", "/mup"}, {"all", 1}, {"results", 1},
                {"MirrorUsagePoint", Json::array({{{"href", "/mup/1"}, {"mRID", "00005B4EB2130000006E00009182"},
                                                   {"description", "DER 1"}, {"deviceLFDI", "0123456789ABCDEF0123456789ABCDEF01234567"},
                                                   {"postRate", 5}, {"MirrorMeterReading", readings}}})}}}};
    return create_element_from_dict(d)->to_xml_str(namespace_root_attributes());
}

std::string der_program_list() {
    Json programs = Json::array();
    for (int i = 1; i <= 4; ++i) {
        std::string p = "/edev/1/fsa/1/derp/" + std::to_string(i);
        programs.push_back({{"href", p}, {"mRID", "00005B4EB2130000006F00001183"}, {"description", "DERP " + std::to_string(i)},
                            {"primacy", i}, {"ActiveDERControlListLink", {{"href", p + "/actderc"}, {"all", 0}}},
                            {"DefaultDERControlLink", {{"href", p + "/dderc"}}},
                            {"DERControlListLink", {{"href", p + "/derc"}, {"all", 0}}},
                            {"DERCurveListLink", {{"href", p + "/dc"}, {"all", 1}}}});
    }
    Json d = {{"DERProgramList", {{"href", "/edev/1/fsa/1/derp"}, {"subscribable", 1}, {"all", 4}, {"results", 4},
                                  {"pollRate", 5}, {"DERProgram", programs}}}};
    return create_element_from_dict(d)->to_xml_str(namespace_root_attributes());
}

const std::string& document(int which) {
    static const std::string docs[] = {mirror_usage_point_list(), der_program_list()};
    return docs[which];
}

void BM_Parse(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_content(doc));
    state.SetLabel(state.range(0) == 0 ? "MirrorUsagePointList" : "DERProgramList");
    state.SetItemsProcessed(state.iterations());
}

void BM_Write(benchmark::State& state) {
    auto obj = parse_content(document(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(obj->as_element()->to_xml_str(namespace_root_attributes()));
    state.SetLabel(state.range(0) == 0 ? "MirrorUsagePointList" : "DERProgramList");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_Write)->Arg(0)->Arg(1);

/// The same documents through xmltodict, when the Debian python3-xmltodict is installed.
void run_xmltodict() {
    char dir_template[] = "/tmp/ieee2030_5_bench_XXXXXX";
    if (!mkdtemp(dir_template)) return;
    std::string dir = dir_template;
    std::vector<std::string> args = {"/usr/bin/python3", XMLTODICT_SCRIPT, dir + "/MirrorUsagePointList.xml",
                                     dir + "/DERProgramList.xml"};
    std::ofstream(args[2]) << document(0);
    std::ofstream(args[3]) << document(1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    for (std::size_t i = 2; i < args.size(); ++i) std::remove(args[i].c_str());
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("document sizes: MirrorUsagePointList %zu bytes, DERProgramList %zu bytes\n",
                document(0).size(), document(1).size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    run_xmltodict();
    return 0;
}
