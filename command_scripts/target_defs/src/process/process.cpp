// "process": the run's data log and its workbook.
//
// Ops:
//   open_log    {formats: ["json", "csv"] (the run's)} -> {result_id}  (gathers again)
//   close_log                                        -> {files}      (written into the results)
//   export_xlsx {name (<result id>.xlsx), plot (true)} -> {file}      (the workbook of the
//                                                        entries so far, in the results folder)
#include <filesystem>

#include "common/tdef_support.hpp"

namespace {

using tdef::InstrumentError;
using tdef::Json;
namespace fs = std::filesystem;

/// A plain file name: no folder, no parent reference, no drive.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

class Process : public cmds::Target {
public:
    Process(cmds::Cmd&, const cmds::OpenDevice*) {}

    void cmd_run(cmds::Cmd& cmd) override {
        try {
            cmds::DataLogControl* log = cmd.cxt ? cmd.cxt->data_log() : nullptr;
            if (!log) throw InstrumentError("The run has no data log");
            const Json p = cmd.params.is_object() ? cmd.params : Json::object();
            if (cmd.op == "open_log") {
                const Json formats = p.value("formats", Json());
                if (!formats.is_null()) {
                    if (!formats.is_array()) throw InstrumentError("formats must be a list");
                    for (const auto& f : formats)
                        if (f != "json" && f != "csv")
                            throw InstrumentError("Unknown data log format: " + f.dump());
                }
                log->reopen("", "", formats);
                return cmd.result(Json{{"result_id", log->log_result_id()}}, "ok");
            }
            if (cmd.op == "close_log") {
                log->close_files();
                Json files = Json::array();
                const fs::path dir = log->results_folder();
                const std::string id = log->log_result_id();
                std::error_code ec;
                for (const char* ext : {".json", ".csv"})
                    if (!dir.empty() && !id.empty() && fs::exists(dir / (id + ext), ec))
                        files.push_back(id + ext);
                return cmd.result(Json{{"files", files}}, "ok");
            }
            if (cmd.op == "export_xlsx") {
                const fs::path dir = log->results_folder();
                const std::string id = log->log_result_id();
                if (dir.empty() || id.empty())
                    throw InstrumentError("The run has no results folder");
                std::string name = tdef::text_param(p, "name", id + ".xlsx");
                if (!plain_name(name)) throw InstrumentError("Invalid workbook name: " + name);
                if (fs::path(name).extension() != ".xlsx") name += ".xlsx";
                const bool plot = !p.contains("plot") || p["plot"] != false;
                log->export_xlsx((dir / name).string(), plot);
                return cmd.result(Json{{"file", name}}, "ok");
            }
            cmd.error("Unsupported operation: " + cmd.op);
        } catch (const std::exception& e) {
            cmd.error(std::string(e.what()));
        }
    }
};

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<tdef::SimpleClass<Process>>(
        "Process", "process", "Data log and result workbook", Json::array()));
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
