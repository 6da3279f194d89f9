// The default resource tree: one end device with one DER, one function set assignment, one DER
// program whose default control asks for a fixed power factor of 0.9 (injection, excitation
// true), a curve, the time resource and empty lists for readings, log events and responses.
#include "ieee2030_5/server/resource_server.hpp"

namespace ieee2030_5::server {

namespace {

// "now" and the PIN are filled in by default_tree. DST 2022-03-13 / 2022-11-06 10:00 UTC, UTC-7.
constexpr const char* TREE = R"JSON({
"/dcap": {"DeviceCapability": {"href": "/dcap", "pollRate": 5,
  "DERProgramListLink": {"href": "/edev/1/fsa/1/derp", "all": 1},
  "ResponseSetListLink": {"href": "/rsp", "all": 0}, "TimeLink": {"href": "/tm"},
  "UsagePointListLink": {"href": "/upt", "all": 0}, "EndDeviceListLink": {"href": "/edev", "all": 1},
  "MirrorUsagePointListLink": {"href": "/mup", "all": 0},
  "CustomerAccountListLink": null, "DemandResponseProgramListLink": null, "FileListLink": null,
  "MessagingProgramListLink": null, "PrepaymentListLink": null, "TariffProfileListLink": null,
  "SelfDeviceLink": null}},
"/tm": {"Time": {"href": "/tm", "pollRate": 5, "currentTime": 0, "dstEndTime": 1667728800,
  "dstOffset": 3600, "dstStartTime": 1647165600, "localTime": 0, "quality": 7, "tzOffset": -25200}},
"/der": {"DERList": {"href": "/der", "all": 1, "results": 1, "pollRate": 5, "DER": []}},
"/der/1": {"DER": {"href": "/der/1", "subscribable": 1,
  "DERAvailabilityLink": {"href": "/der/1/dera"}, "DERCapabilityLink": {"href": "/der/1/dercap"},
  "DERSettingsLink": {"href": "/der/1/derg"}, "DERStatusLink": {"href": "/der/1/ders"},
  "AssociatedDERProgramListLink": null, "AssociatedUsagePointLink": null,
  "CurrentDERProgramLink": null}},
"/der/1/dera": {"DERAvailability": {"href": "/der/1/dera", "subscribable": 1}},
"/der/1/dercap": {"DERCapability": {"href": "/der/1/dercap", "subscribable": 1}},
"/der/1/derg": {"DERSettings": {"href": "/der/1/derg", "subscribable": 1}},
"/der/1/ders": {"DERStatus": {"href": "/der/1/ders", "subscribable": 1}},
"/di": {"DeviceInformation": {"href": "/di", "subscribable": 1}},
"/edev": {"EndDeviceList": {"href": "/edev", "subscribable": 1, "all": 1, "results": 1,
  "pollRate": 5, "EndDevice": []}},
"/edev/1": {"EndDevice": {"href": "/edev/1", "subscribable": 1,
  "DERListLink": {"href": "/der", "all": 1}, "DeviceInformationLink": {"href": "/di", "all": 1},
  "lFDI": "b91329cc149f8b61e6499fe88b8aa484cb48baf6",
  "LogEventListLink": {"href": "/edev/1/lel", "all": 0}, "sFDI": 0, "changedTime": 0,
  "FunctionSetAssignmentsListLink": {"href": "/edev/1/fsa", "all": 1}, "postRate": 5,
  "RegistrationLink": {"href": "/edev/1/rg"},
  "ConfigurationLink": null, "deviceCategory": null, "DeviceStatusLink": null,
  "FileStatusLink": null, "IPInterfaceListLink": null, "LoadShedAvailabilityListLink": null,
  "PowerStatusLink": null, "enabled": null, "FlowReservationRequestListLink": null,
  "FlowReservationResponseListLink": null, "SubscriptionListLink": null}},
"/edev/1/rg": {"Registration": {"href": "/edev/1/rg", "pollRate": 5, "dateTimeRegistered": 0,
  "pIN": 0}},
"/edev/1/lel": {"LogEventList": {"href": "/edev/1/lel", "subscribable": 1, "all": 0,
  "results": 0, "LogEvent": []}},
"/edev/1/fsa": {"FunctionSetAssignmentsList": {"href": "/edev/1/fsa", "subscribable": 1,
  "all": 1, "results": 1, "pollRate": 5, "FunctionSetAssignments": [{"href": "/fsa/1",
  "subscribable": 0, "DERProgramListLink": {"href": "/edev/1/fsa/1/derp", "all": 1},
  "ResponseSetListLink": {"href": "/rsp", "all": 1}, "TimeLink": {"href": "/tm"},
  "mRID": "00005B4EB2130000006E00009183", "description": "Topology",
  "CustomerAccountListLink": null, "DemandResponseProgramListLink": null, "FileListLink": null,
  "MessagingProgramListLink": null, "PrepaymentListLink": null, "TariffProfileListLink": null,
  "UsagePointListLink": null, "version": null}]}},
"/edev/1/fsa/1/derp": {"DERProgramList": {"href": "/edev/1/fsa/1/derp", "subscribable": 1,
  "all": 1, "results": 1, "pollRate": 5, "DERProgram": [{"href": "/edev/1/fsa/1/derp/1",
  "subscribable": 0, "mRID": "00005B4EB2130000006F00001183", "description": "DERP 1",
  "ActiveDERControlListLink": {"href": "/edev/1/fsa/1/derp/1/actderc", "all": 0},
  "DefaultDERControlLink": {"href": "/edev/1/fsa/1/derp/1/dderc"},
  "DERControlListLink": {"href": "/edev/1/fsa/1/derp/1/derc", "all": 0},
  "DERCurveListLink": {"href": "/edev/1/fsa/1/derp/1/dc", "all": 1}, "primacy": 1,
  "version": null}]}},
"/edev/1/fsa/1/derp/1/dderc": {"DefaultDERControl": {"href": "/edev/1/fsa/1/derp/1/dderc",
  "subscribable": 1, "mRID": "13000019", "description": "Default DER Control", "version": 1,
  "DERControlBase": {"opModConnect": true, "opModEnergize": true,
    "opModFixedPFInjectW": {"displacement": 900, "excitation": true, "multiplier": -3}},
  "setESDelay": 500, "setESHighFreq": 6010, "setESHighVolt": 105, "setESLowFreq": 5950,
  "setESLowVolt": 92, "setESRampTms": 100, "setESRandomDelay": 0,
  "setGradW": null, "setSoftGradW": null}},
"/edev/1/fsa/1/derp/1/derc": {"DERControlList": {"href": "/edev/1/fsa/1/derp/1/derc",
  "subscribable": 1, "all": 0, "results": 0, "DERControl": []}},
"/edev/1/fsa/1/derp/1/actderc": {"DERControlList": {"href": "/edev/1/fsa/1/derp/1/actderc",
  "subscribable": 1, "all": 0, "results": 0, "DERControl": []}},
"/edev/1/fsa/1/derp/1/dc": {"DERCurveList": {"href": "/edev/1/fsa/1/derp/1/dc", "all": 1,
  "results": 1, "DERCurve": [{"href": "/edev/1/fsa/1/derp/1/dc/1",
  "mRID": "10005B4EB2130000006F00007182", "description": "DER Curve",
  "autonomousVRefEnable": false, "autonomousVRefTimeConstant": 0, "creationTime": 1572463755,
  "CurveData": [{"xvalue": 0, "yvalue": 11000, "excitation": null},
                {"xvalue": 1300, "yvalue": 11000, "excitation": null}],
  "curveType": 4, "openLoopTms": 0, "vRef": 0, "xMultiplier": -2, "yMultiplier": -2,
  "yRefType": 4, "version": null, "rampDecTms": null, "rampIncTms": null,
  "rampPT1Tms": null}]}},
"/rsp": {"ResponseList": {"href": "/rsp", "all": 1, "results": 1, "Response": []}},
"/rsp/1": {"Response": {"href": "/rsp/1"}},
"/upt": {"UsagePointList": {"href": "/upt", "subscribable": 1, "all": 0, "pollRate": 5,
  "UsagePoint": [], "results": null}},
"/mup": {"MirrorUsagePointList": {"href": "/mup", "serviceCategoryKind": 0,
  "MirrorUsagePoint": [], "postRate": 5, "mRID": null, "description": null, "version": null,
  "roleFlags": null, "status": null, "deviceLFDI": null}}
})JSON";

// Sets every pollRate / postRate below `v` to `rate`.
void set_rates(dash::Json& v, std::int64_t rate) {
    if (v.is_object()) {
        for (auto& [k, item] : v.items()) {
            if ((k == "pollRate" || k == "postRate") && item.is_number_integer())
                item = rate;
            else
                set_rates(item, rate);
        }
    } else if (v.is_array()) {
        for (auto& item : v) set_rates(item, rate);
    }
}

}  // namespace

dash::Json default_tree(std::int64_t now, const ResourceOptions& options) {
    dash::Json tree = dash::Json::parse(TREE);
    auto& tm = tree["/tm"]["Time"];
    tm["currentTime"] = now;
    tm["localTime"] = now;
    tree["/edev/1"]["EndDevice"]["changedTime"] = now;
    tree["/edev/1/rg"]["Registration"]["pIN"] = options.pin;
    set_rates(tree, options.poll_rate);
    // The list items are separate copies of the resources they list.
    tree["/der"]["DERList"]["DER"].push_back(tree["/der/1"]["DER"]);
    tree["/edev"]["EndDeviceList"]["EndDevice"].push_back(tree["/edev/1"]["EndDevice"]);
    tree["/rsp"]["ResponseList"]["Response"].push_back(tree["/rsp/1"]["Response"]);
    return tree;
}

}  // namespace ieee2030_5::server
