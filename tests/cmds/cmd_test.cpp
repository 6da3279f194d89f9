#include "cmds/cmd.hpp"

#include <gtest/gtest.h>

#include "cmds/expr_eval.hpp"

namespace {

using dash::Json;

cmds::Cmd make_cmd(const Json& globals = Json::object(), bool log = false) {
    cmds::CmdInit init;
    init.op = "measure";
    init.target = "AC";
    init.topic = "v";
    init.log = log;
    init.global_params = std::make_shared<Json>(globals);
    return cmds::Cmd(std::move(init));
}

TEST(Evaluator, Table) {
    const Json names = {{"x", 10}, {"half", 0.5}, {"label", "Default Device"}, {"flag", true}};
    struct Case {
        std::string expr;
        Json value;
    };
    const std::vector<Case> cases = {
        {"1+2*3", 7.0},          {"(1+2)*3", 9.0},     {"7/2", 3.5},        {"2-3-4", -5.0},
        {"8/2/2", 2.0},          {"-3", -3.0},         {"--3", 3.0},        {"+-3", -3.0},
        {"2*-3", -6.0},          {"-(2+3)", -5.0},     {"1e3", 1000.0},     {"1e-3*2", 0.002},
        {"2.5E+2", 250.0},       {".5+1", 1.5},        {"x*half", 5.0},     {" x + 1 ", 11.0},
        {"label", "Default Device"}, {"flag+1", 2.0},
    };
    for (const auto& c : cases) {
        const Json v = cmds::evaluate_expression(c.expr, names);
        if (c.value.is_number()) EXPECT_DOUBLE_EQ(v.get<double>(), c.value.get<double>()) << c.expr;
        else EXPECT_EQ(v, c.value) << c.expr;
    }
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"1/0", "division by zero"},   {"x/(half-0.5)", "division by zero"},
        {"y+1", "name 'y' is not defined"}, {"x+", "invalid syntax"}, {"(1", "invalid syntax"},
        {"2**3", "invalid syntax"},    {"1e", "invalid syntax"},   {"3x", "invalid syntax"},
        {"label*2", "unsupported operand type(s) for *: 'str'"}, {"__import__('os')", "name '__import__' is not defined"}, {"x.y", "invalid syntax"},
        {"", "invalid syntax"},        {std::string(500, '(') + "1", "expression too deeply nested"},
    };
    for (const auto& [expr, reason] : bad) {
        try {
            cmds::evaluate_expression(expr, names);
            ADD_FAILURE() << expr;
        } catch (const cmds::ExprError& e) {
            EXPECT_EQ(e.what(), reason) << expr;
        }
    }
}

TEST(Evaluator, RoundsTiesToEvenOnTheStoredValue) {
    EXPECT_EQ(cmds::round_to(2.675, 2), 2.67);  // stored just below 2.675
    EXPECT_EQ(cmds::round_to(0.125, 2), 0.12);  // exact tie: even
    EXPECT_EQ(cmds::round_to(0.375, 2), 0.38);
    EXPECT_EQ(cmds::round_to(12.345678, 4), 12.3457);
}

TEST(CmdEval, ValuesOfTheTable) {
    cmds::Cmd c = make_cmd(Json{{"x", 10}, {"s", "abc"}});
    EXPECT_EQ(c.eval(5), 5);
    EXPECT_TRUE(c.eval(5).is_number_integer());
    EXPECT_EQ(c.eval("12.345678"), 12.3457);
    EXPECT_EQ(c.eval("abc"), "abc");
    EXPECT_TRUE(c.eval("").is_null());
    EXPECT_EQ(c.eval("-3"), -3.0);
    EXPECT_TRUE(c.eval("-3").is_number_float());
    EXPECT_EQ(c.eval("$x*2"), 20.0);
    EXPECT_EQ(c.eval("$s"), "abc");
    EXPECT_EQ(c.eval("1/3", "", 2), 0.33);
    try {
        c.eval("x +", "P");
        ADD_FAILURE();
    } catch (const cmds::CmdValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Value error - element: P value: x + reason: invalid syntax");
    }
    EXPECT_THROW(c.eval("$x/0"), cmds::CmdValueError);
    EXPECT_TRUE(c.eval_num("abc").is_null());
    EXPECT_EQ(c.eval_num("2.5", 0), 2);
    EXPECT_TRUE(c.eval_num("2.5", 0).is_number_integer());
    EXPECT_EQ(c.eval_num("-2.5", 0), -2);
    EXPECT_EQ(c.eval_num("2.555", 1), 2.6);
    EXPECT_EQ(c.eval_num("0", 0), 0.0);
}

TEST(CmdLog, ConstructionAndResultLines) {
    cmds::CmdInit w;
    w.op = "wait";
    w.params = Json{{"time", 5}};
    cmds::Cmd wait(std::move(w));
    EXPECT_EQ(wait.log_msgs[0]["msg"], "Waiting 5 sec");
    const std::string line = dash::json_dumps(wait.log_msgs[0]);
    EXPECT_EQ(line.substr(line.find("\"mtype\"")), R"("mtype": "I", "msg": "Waiting 5 sec", "cid": null})");

    cmds::Cmd c = make_cmd(Json::object(), true);
    EXPECT_EQ(c.log_msgs[0]["msg"], "AC measure v");
    EXPECT_EQ(cmds::cmd_line(nullptr, "comment", nullptr, Json{{"a", "b"}}), "comment None: {'a': 'b'}");
    EXPECT_EQ(cmds::cmd_line(nullptr, "comment", nullptr, Json{{"a", "b"}}, false),
              "None comment None: {'a': 'b'}");
    c.log_msgs = Json::array();
    c.result(nullptr, "ok");
    EXPECT_EQ(c.log_msgs.back()["msg"], "... None");
    c.result(Json::object(), "ok");
    EXPECT_EQ(c.log_msgs.size(), 1u);
    c.result(Json{{"v", 1.5}, {"n", "x"}});
    EXPECT_EQ(c.log_msgs.back()["msg"], "... 'v': 1.5, 'n': 'x'");
    EXPECT_EQ(c.results["v"], 1.5);
    c.status_detail = "slow";
    c.result(Json{{"v", 2}}, "warn");
    EXPECT_EQ(c.log_msgs.back()["msg"], "... [warn - Status Detail: slow] Results: 'v': 2");
    c.error("broken");
    EXPECT_EQ(c.status, "error");
    EXPECT_EQ(c.log_msgs.back()["mtype"], "E");
    EXPECT_TRUE(c.log_error("x"));
    c.index_entry("k", 1);
    EXPECT_EQ((*c.result_index)["k"], 1);
    const Json s = c.summary();
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "target", "op", "topic", "params", "desc", "status",
                                              "status_detail", "results"}));
    EXPECT_EQ(c.data_log_cmd()["time"], c.timestamp);
}

TEST(CmdActiveParams, StackInheritsAbsentValues) {
    cmds::Cmd c = make_cmd();
    Json p1 = {{"a", 1}, {"b", 2}, {"c", 3}};
    c.add_active_params("AC", p1);
    Json p2 = {{"a", 5}, {"b", 6}, {"c", nullptr}};
    c.add_active_params("AC", p2);
    EXPECT_EQ(c.get_active_params("AC"), (Json{{"a", 5}, {"b", 6}, {"c", 3}}));
    EXPECT_EQ(p2["c"], 3);  // the map passed in is changed
    Json p3 = {{"a", nullptr}, {"d", nullptr}};
    c.add_active_params("AC", p3);
    EXPECT_EQ(c.get_active_params("AC"), (Json{{"a", 5}, {"d", nullptr}}));
    EXPECT_EQ(c.pop_active_params("AC"), p3);
    EXPECT_EQ(c.get_active_params("AC")["b"], 6);
    EXPECT_EQ(c.get_active_params("DC"), Json::object());
    EXPECT_EQ(c.pop_active_params("DC"), Json::object());
}

}  // namespace
