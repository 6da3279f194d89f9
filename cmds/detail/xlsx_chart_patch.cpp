#include "cmds/detail/xlsx_chart_patch.hpp"

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/json_text.hpp"

namespace cmds::detail {

namespace {

constexpr long secondary_x_id = 70000001;  // axis ids libxlsxwriter never hands out
constexpr long secondary_y_id = 70000002;

std::string xml_escape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

std::string axis_title(const std::string& name) {
    return "<c:title><c:tx><c:rich><a:bodyPr rot=\"-5400000\" vert=\"horz\"/><a:lstStyle/><a:p>"
           "<a:pPr><a:defRPr sz=\"1400\" b=\"1\"/></a:pPr><a:r><a:rPr lang=\"en-US\" sz=\"1400\" "
           "b=\"1\"/><a:t>" + xml_escape(name) + "</a:t></a:r></a:p></c:rich></c:tx><c:layout/>"
           "<c:overlay val=\"0\"/></c:title>";
}

std::string secondary_axes(const SecondaryAxis& axis) {
    std::string scaling = "<c:scaling><c:orientation val=\"minMax\"/>";
    if (axis.max) scaling += "<c:max val=\"" + dash::format_real(*axis.max) + "\"/>";
    if (axis.min) scaling += "<c:min val=\"" + dash::format_real(*axis.min) + "\"/>";
    scaling += "</c:scaling>";
    const std::string x = std::to_string(secondary_x_id), y = std::to_string(secondary_y_id);
    return "<c:valAx><c:axId val=\"" + x + "\"/><c:scaling><c:orientation val=\"minMax\"/>"
           "</c:scaling><c:delete val=\"1\"/><c:axPos val=\"b\"/><c:numFmt formatCode=\"General\" "
           "sourceLinked=\"1\"/><c:majorTickMark val=\"out\"/><c:minorTickMark val=\"none\"/>"
           "<c:tickLblPos val=\"nextTo\"/><c:crossAx val=\"" + y + "\"/><c:crosses val=\"autoZero\"/>"
           "<c:crossBetween val=\"midCat\"/></c:valAx>"
           "<c:valAx><c:axId val=\"" + y + "\"/>" + scaling + "<c:delete val=\"0\"/>"
           "<c:axPos val=\"r\"/>" + axis_title(axis.name) + "<c:numFmt formatCode=\"General\" "
           "sourceLinked=\"1\"/><c:majorTickMark val=\"out\"/><c:minorTickMark val=\"none\"/>"
           "<c:tickLblPos val=\"nextTo\"/><c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr>"
           "<a:defRPr i=\"1\"/></a:pPr><a:endParaRPr lang=\"en-US\"/></a:p></c:txPr>"
           "<c:crossAx val=\"" + x + "\"/><c:crosses val=\"max\"/><c:crossBetween val=\"midCat\"/>"
           "</c:valAx>";
}

size_t find_or_throw(const std::string& s, const std::string& what, size_t from = 0) {
    const size_t p = s.find(what, from);
    if (p == std::string::npos) throw std::runtime_error("Chart part without " + what);
    return p;
}

struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};

}  // namespace

std::string add_secondary_axis(const std::string& xml, const SecondaryAxis& axis) {
    const std::string open = "<c:scatterChart>", close = "</c:scatterChart>";
    const size_t chart_b = find_or_throw(xml, open);
    const size_t chart_e = find_or_throw(xml, close, chart_b);
    const size_t first_ser = find_or_throw(xml, "<c:ser>", chart_b);
    const size_t last_ser = xml.rfind("<c:ser>", chart_e);
    if (last_ser == first_ser) throw std::runtime_error("Chart part with one series only");
    const size_t last_ser_e = find_or_throw(xml, "</c:ser>", last_ser) + std::string("</c:ser>").size();
    const std::string preamble = xml.substr(chart_b + open.size(), first_ser - chart_b - open.size());
    const std::string series = xml.substr(last_ser, last_ser_e - last_ser);
    const std::string second = open + preamble + series + "<c:axId val=\"" +
                               std::to_string(secondary_x_id) + "\"/><c:axId val=\"" +
                               std::to_string(secondary_y_id) + "\"/>" + close;
    std::string out = xml.substr(0, last_ser) + xml.substr(last_ser_e, chart_e - last_ser_e) + close +
                      second;
    const size_t rest = chart_e + close.size();
    std::string tail = xml.substr(rest);
    const size_t last_ax = tail.rfind("</c:valAx>");
    if (last_ax == std::string::npos) throw std::runtime_error("Chart part without value axes");
    const size_t at = last_ax + std::string("</c:valAx>").size();
    tail.insert(at, secondary_axes(axis));
    return out + tail;
}

void patch_chart_parts(const std::filesystem::path& xlsx, int count, const SecondaryAxis& axis) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(xlsx.c_str(), 0, &err));
    if (!za) throw std::runtime_error("Cannot open workbook package " + xlsx.string());
    std::vector<std::unique_ptr<std::string>> buffers;  // must outlive zip_close
    for (int n = 1; n <= count; ++n) {
        const std::string name = "xl/charts/chart" + std::to_string(n) + ".xml";
        const zip_int64_t idx = zip_name_locate(za.get(), name.c_str(), 0);
        if (idx < 0) throw std::runtime_error("Workbook without " + name);
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0)
            throw std::runtime_error("Cannot read " + name);
        std::string xml(static_cast<size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(idx), 0);
        if (!f) throw std::runtime_error("Cannot read " + name);
        const zip_int64_t got = zip_fread(f, xml.data(), xml.size());
        zip_fclose(f);
        if (got != static_cast<zip_int64_t>(xml.size())) throw std::runtime_error("Cannot read " + name);
        buffers.push_back(std::make_unique<std::string>(add_secondary_axis(xml, axis)));
        zip_source_t* src = zip_source_buffer(za.get(), buffers.back()->data(), buffers.back()->size(), 0);
        if (!src || zip_file_replace(za.get(), static_cast<zip_uint64_t>(idx), src, 0) != 0) {
            if (src) zip_source_free(src);
            throw std::runtime_error("Cannot write " + name);
        }
    }
    if (zip_close(za.get()) != 0) throw std::runtime_error("Cannot write workbook package " + xlsx.string());
    za.release();
}

}  // namespace cmds::detail
