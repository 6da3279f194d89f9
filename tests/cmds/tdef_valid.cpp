// A plug-in with two target classes; it uses only the program's headers.
#include "cmds/cmd.hpp"

namespace {

using dash::Json;

class Echo : public cmds::Target {
public:
    void cmd_run(cmds::Cmd& cmd) override {
        Json r = Json::object();
        r["echo"] = cmd.params;
        r["scaled"] = cmd.eval_num(cmd.params.value("x", Json("1")), 2);
        cmd.result(r, "ok");
    }
};

class EchoClass : public cmds::TargetClass {
public:
    explicit EchoClass(std::string type) : type_(std::move(type)) {}
    std::string class_name() const override { return "Echo_" + type_; }
    Json cmd_set_def() const override {
        Json d = Json::object();
        d[type_] = Json{{"label", "Echo " + type_}, {"params", Json::array({Json{{"name", "x"}, {"label", "X"}}})}};
        return d;
    }
    std::unique_ptr<cmds::Target> create(cmds::Cmd&, const cmds::OpenDevice*) const override {
        return std::make_unique<Echo>();
    }

private:
    std::string type_;
};

class NoDef : public EchoClass {
public:
    NoDef() : EchoClass("none") {}
    Json cmd_set_def() const override { return Json::object(); }
};

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<EchoClass>("echo"));
    out.push_back(std::make_shared<EchoClass>("mock"));  // replaces the built-in of that name
    out.push_back(std::make_shared<NoDef>());
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
