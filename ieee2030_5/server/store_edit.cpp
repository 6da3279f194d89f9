// What POST and DELETE change in the store. Mirror usage points: a post to "/mup" registers the
// one mirror usage point and its reading types, and posts to "/mup/1" bring its readings, which
// are published below the usage point "/upt/1".
#include "ieee2030_5/server/detail/store_edit.hpp"

#include <algorithm>

#include "ieee2030_5/server/resource_server.hpp"

namespace ieee2030_5::server::detail {

using dash::Json;

namespace {

constexpr const char* UPT = "/upt/1";
constexpr const char* MR_BASE = "/upt/1/mr/";

[[noreturn]] void fail(const std::string& msg) { throw ResourceError(INTERNAL_SERVER_ERROR, msg); }

bool present(const Json& fields, const char* key) {
    return fields.is_object() && fields.contains(key) && !fields[key].is_null();
}

Json& list_of(Json& fields, const char* key) {
    Json& items = fields[key];
    if (items.is_null()) items = Json::array();
    if (!items.is_array()) fail(std::string(key) + " is not a list");
    return items;
}

// A list's counts as the list form has them: every item, all of them returned.
void set_counts(Json& list_fields, const char* items_key) {
    const auto n = list_fields[items_key].size();
    list_fields["all"] = n;
    list_fields["results"] = n;
}

Json text_or_null(const Json& fields, const char* key) {
    return fields.contains(key) ? fields[key] : Json(nullptr);
}

Json usage_point_summary(const Json& src, const Json& reading_count) {
    Json up = {{"href", UPT}};
    for (const char* key : {"mRID", "description", "postRate", "roleFlags", "serviceCategoryKind",
                            "status", "deviceLFDI"})
        up[key] = text_or_null(src, key);
    up["MeterReadingListLink"] = {{"href", "/upt/1/mr"}, {"all", reading_count}};
    return up;
}

Json meter_reading_list(const std::string& href) {
    return {{"MeterReadingList",
             {{"href", href}, {"all", 0}, {"results", 0}, {"MeterReading", Json::array()}}}};
}

// Removes the item with `fields`' description (when there is one) and appends `fields`.
void replace_by_description(Json& items, const Json& fields) {
    const Json desc = text_or_null(fields, "description");
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& item) {
        return text_or_null(item, "description") == desc;
    });
    if (it != items.end()) items.erase(it);
    items.push_back(fields);
}

Json reading_summary(const Json& r, const Json& type_link) {
    return {{"href", text_or_null(r, "href")},
            {"mRID", text_or_null(r, "mRID")},
            {"description", text_or_null(r, "description")},
            {"ReadingLink", {{"href", r["Reading"].value("href", Json(nullptr))}}},
            {"ReadingTypeLink", {{"href", type_link}}}};
}

void append_summary_if_new(Json& mr, const Json& r, const Json& type_link, bool match_desc) {
    const bool known = std::any_of(mr.begin(), mr.end(), [&](const Json& item) {
        return text_or_null(item, "href") == text_or_null(r, "href") &&
               (!match_desc || text_or_null(item, "description") == text_or_null(r, "description"));
    });
    if (!known) mr.push_back(reading_summary(r, type_link));
}

// The mirror usage point of "/mup" (the list's first item).
const Json* registered_point(Json& store) {
    if (!store.contains("/mup")) return nullptr;
    Json& list = entry_fields(store, "/mup", "MirrorUsagePointList");
    if (!present(list, "MirrorUsagePoint") || list["MirrorUsagePoint"].empty()) return nullptr;
    return &list["MirrorUsagePoint"][0];
}

void readings_list_form(Json& fields, Json& msr, Json& mr) {
    if (!present(fields, "MirrorMeterReading")) return;
    Json& readings = list_of(fields, "MirrorMeterReading");
    for (std::size_t k = 1; k <= readings.size(); ++k) {
        Json& r = readings[k - 1];
        if (!present(r, "Reading")) fail("A mirror meter reading without a Reading");
        r["href"] = MR_BASE + std::to_string(k);
        r["Reading"]["href"] = MR_BASE + std::to_string(k) + "/r";
    }
    msr = readings;
    for (const Json& r : readings)
        append_summary_if_new(mr, r, Json(r["href"].get<std::string>() + "/rt"), false);
}

void readings_single_form(Json& fields, Json& mmr, Json& msr, Json& mr) {
    if (present(fields, "ReadingType")) {
        const std::string href = MR_BASE + std::to_string(mmr.size() + 1);
        fields["href"] = href;
        fields["ReadingType"]["href"] = href + "/rt";
        replace_by_description(mmr, fields);
    }
    if (present(fields, "Reading")) {
        Json type_link = nullptr;
        for (const Json& item : mmr) {
            if (text_or_null(item, "description") != text_or_null(fields, "description")) continue;
            const std::string href = item.value("href", "");
            fields["href"] = href;
            fields["Reading"]["href"] = href + "/r";
            type_link = present(item, "ReadingType")
                            ? item["ReadingType"].value("href", Json(nullptr))
                            : Json(nullptr);
        }
        replace_by_description(msr, fields);
        append_summary_if_new(mr, fields, type_link, true);
    }
}

// Stores the readings and reading types numbered 1 to the count of MSR under their own paths.
void publish(Json& store, const Json mmr, const Json msr) {  // copies: inserting keys moves entries
    const std::size_t r = msr.size();
    auto numbered = [&](const Json& href, const char* suffix) {
        if (!href.is_string()) return false;
        for (std::size_t k = 1; k <= r; ++k)
            if (href.get<std::string>() == MR_BASE + std::to_string(k) + suffix) return true;
        return false;
    };
    for (const Json& item : msr) {
        if (!present(item, "Reading")) continue;
        const Json href = item["Reading"].value("href", Json(nullptr));
        if (numbered(href, "/r")) store[href.get<std::string>()] = {{"Reading", item["Reading"]}};
    }
    for (const Json& item : mmr) {
        if (!present(item, "ReadingType")) continue;
        const Json href = item["ReadingType"].value("href", Json(nullptr));
        if (numbered(href, "/rt"))
            store[href.get<std::string>()] = {{"ReadingType", item["ReadingType"]}};
    }
}

}  // namespace

Json& entry_fields(Json& store, const std::string& path, const std::string& cls) {
    if (!store.contains(path) || !store[path].is_object() || !store[path].contains(cls) ||
        !store[path][cls].is_object())
        fail("The store holds no " + cls + " at " + path);
    return store[path][cls];
}

void post_mirror_usage_point(Json& store, const std::string& cls, Json& fields,
                             std::int64_t poll_rate) {
    if (cls != "MirrorUsagePoint") fail("POST /mup needs a MirrorUsagePoint, not " + cls);
    fields["href"] = "/mup/1";
    fields["postRate"] = poll_rate;
    Json& readings = list_of(fields, "MirrorMeterReading");
    for (std::size_t k = 1; k <= readings.size(); ++k) {
        Json& r = readings[k - 1];
        if (!present(r, "ReadingType")) fail("A mirror meter reading without a ReadingType");
        r["href"] = MR_BASE + std::to_string(k);
        r["ReadingType"]["href"] = MR_BASE + std::to_string(k) + "/rt";
    }
    const auto n = readings.size();
    store["/mup"] = {{"MirrorUsagePointList",
                      {{"href", "/mup"},
                       {"all", 1},
                       {"results", 1},
                       {"pollRate", poll_rate},
                       {"MirrorUsagePoint", Json::array({fields})}}}};
    store["/upt"] = {{"UsagePointList",
                      {{"href", "/upt"},
                       {"all", 1},
                       {"results", 1},
                       {"subscribable", 0},
                       {"UsagePoint", Json::array({usage_point_summary(fields, n)})}}}};
    store["/mup/1"] = {{"MirrorUsagePoint", {{"href", "/mup/1"}}}};
    for (const char* p : {"/upt/1/mr", "/upt/1/msr", "/upt/1/mmr"})
        store[p] = meter_reading_list(p);
    if (n > 1) {
        Json& mmr = entry_fields(store, "/upt/1/mmr", "MeterReadingList");
        mmr["MeterReading"] = readings;
        set_counts(mmr, "MeterReading");
    }
    if (store.contains("/dcap") && store["/dcap"].contains("DeviceCapability")) {
        Json& dcap = store["/dcap"]["DeviceCapability"];
        for (const char* link : {"MirrorUsagePointListLink", "UsagePointListLink"})
            if (present(dcap, link)) dcap[link]["all"] = 1;
    }
}

void post_mirror_readings(Json& store, const std::string& cls, Json& fields) {
    fields["href"] = "/mup/1";
    Json& upt = entry_fields(store, "/upt", "UsagePointList");
    if (!present(upt, "UsagePoint") || upt["UsagePoint"].empty())
        fail("No mirror usage point was posted to /mup");
    const Json first = upt["UsagePoint"][0];
    const Json count = first.contains("MeterReadingListLink")
                           ? first["MeterReadingListLink"].value("all", Json(0))
                           : Json(0);
    store[UPT] = {{"UsagePoint", usage_point_summary(first, count)}};
    Json& mmr_list = entry_fields(store, "/upt/1/mmr", "MeterReadingList");
    Json& msr_list = entry_fields(store, "/upt/1/msr", "MeterReadingList");
    Json& mr_list = entry_fields(store, "/upt/1/mr", "MeterReadingList");
    Json& mmr = list_of(mmr_list, "MeterReading");
    Json& msr = list_of(msr_list, "MeterReading");
    Json& mr = list_of(mr_list, "MeterReading");
    const Json* point = registered_point(store);
    const bool list_form =
        point && present(*point, "MirrorMeterReading") && (*point)["MirrorMeterReading"].size() > 1;
    if (list_form) {
        if (cls != "MirrorUsagePoint") fail("POST /mup/1 needs a MirrorUsagePoint, not " + cls);
        readings_list_form(fields, msr, mr);
    } else {
        if (cls != "MirrorMeterReading") fail("POST /mup/1 needs a MirrorMeterReading, not " + cls);
        readings_single_form(fields, mmr, msr, mr);
    }
    for (Json* list : {&mmr_list, &msr_list, &mr_list}) set_counts(*list, "MeterReading");
    publish(store, mmr, msr);
    store["/mup/1"] = {{"MirrorUsagePoint", fields}};
}

void post_log_event(Json& store, const std::string& path, Json& fields) {
    Json& list = entry_fields(store, path, "LogEventList");
    Json& events = list_of(list, "LogEvent");
    fields["href"] = path + "/" + std::to_string(events.size() + 1);
    events.push_back(fields);
    set_counts(list, "LogEvent");
}

void post_response(Json& store, const std::string& path, Json& fields) {
    // A response posted to the list itself is kept as its first item, "/rsp/1".
    const std::string href = path == "/rsp" ? "/rsp/1" : path;
    fields["href"] = href;
    Json& list = entry_fields(store, "/rsp", "ResponseList");
    Json& items = list_of(list, "Response");
    if (items.empty())
        items.push_back(fields);
    else
        items[0] = fields;
    set_counts(list, "Response");
    store[href] = {{"Response", fields}};
}

void delete_control(Json& store, const std::string& path) {
    const char* lists[] = {"/edev/1/fsa/1/derp/1/derc", "/edev/1/fsa/1/derp/1/actderc"};
    Json& derc = entry_fields(store, lists[0], "DERControlList");
    const Json all = derc.value("all", Json(0));
    if (!all.is_number_integer() && !all.is_number_unsigned())
        fail("DER control count is no integer");
    const std::int64_t n = all.get<std::int64_t>();
    bool removed = false;
    for (const char* p : lists) {
        Json& items = list_of(entry_fields(store, p, "DERControlList"), "DERControl");
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (text_or_null(*it, "href") == Json(path)) {
                items.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (!removed) return;
    const std::int64_t left = std::max<std::int64_t>(n - 1, 0);
    for (const char* p : lists) {
        Json& l = entry_fields(store, p, "DERControlList");
        l["all"] = left;
        l["results"] = left;
    }
    Json& programs = entry_fields(store, "/edev/1/fsa/1/derp", "DERProgramList");
    if (present(programs, "DERProgram") && !programs["DERProgram"].empty()) {
        Json& program = programs["DERProgram"][0];
        for (const char* link : {"ActiveDERControlListLink", "DERControlListLink"})
            if (present(program, link)) program[link]["all"] = left;
    }
}

}  // namespace ieee2030_5::server::detail
