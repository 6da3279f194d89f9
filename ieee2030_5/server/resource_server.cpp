#include "ieee2030_5/server/resource_server.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "base/time_text.hpp"
#include "ieee2030_5/model/catalogue.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"
#include "ieee2030_5/server/detail/store_edit.hpp"
#include "ieee2030_5/server/store_file.hpp"

namespace ieee2030_5::server {

using dash::Json;

namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(dash::now().time_since_epoch()).count();
}

// A list's paging query (IEEE 2030.5 5.5.2.4: "s" start index, "l" limit); nullopt when absent.
struct Paging {
    std::optional<std::uint64_t> start, limit;
};

std::optional<std::uint64_t> query_number(std::string_view query, std::string_view key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        const std::size_t end = std::min(query.find('&', pos), query.size());
        const std::string_view part = query.substr(pos, end - pos);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) {
            std::uint64_t v = 0;
            const std::string_view num = part.substr(eq + 1);
            const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
            if (ec == std::errc() && p == num.data() + num.size()) return v;
            return std::nullopt;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// Cuts a list entry to the items of its page; `results` becomes the number returned.
void apply_paging(Json& entry, const Paging& paging) {
    if (!paging.start && !paging.limit) return;
    if (!entry.is_object() || entry.size() != 1) return;
    const std::string cls = entry.begin().key();
    if (family_of(cls) != Family::list) return;
    const ClassInfo* info = find_class(cls);
    Json& fields = entry.begin().value();
    for (const MemberInfo& m : info->elements) {
        if (!m.list || !fields.contains(std::string(m.name))) continue;
        Json& items = fields[std::string(m.name)];
        if (!items.is_array()) continue;
        const std::uint64_t start = std::min<std::uint64_t>(paging.start.value_or(0), items.size());
        const std::uint64_t count =
            std::min<std::uint64_t>(paging.limit.value_or(items.size()), items.size() - start);
        Json page = Json::array();
        for (std::uint64_t i = start; i < start + count; ++i) page.push_back(items[i]);
        items = std::move(page);
        fields["results"] = count;
    }
}

ReplyRecord xml_reply(std::string_view reason, const Element& obj, bool with_ns) {
    std::string xml = obj.to_xml_str(with_ns ? namespace_root_attributes() : XmlAttributes{});
    HeaderList headers{{"Content-Type", std::string(CONTENT_TYPE_SEP_XML)},
                       {"Content-Length", std::to_string(xml.size())}};
    return response(reason, std::nullopt, std::move(xml), std::move(headers));
}

ReplyRecord empty_reply(std::string_view reason, std::optional<std::string> location = {}) {
    HeaderList headers{{"Content-Type", std::string(CONTENT_TYPE_SEP_XML)},
                       {"Content-Length", "0"}};
    if (location) headers.emplace_back("Location", *location);
    return response(reason, std::nullopt, {}, std::move(headers));
}

// A store written with the served SFDI as a key of its own keeps it in the end device instead.
void migrate_sfdi_key(Json& store) {
    const auto it = store.find("sfdi");
    if (it == store.end()) return;
    if (it->is_number() && served_sfdi(store) == 0 && it->get<std::int64_t>() > 0)
        set_served_sfdi(store, it->get<std::uint64_t>());
    store.erase("sfdi");
}

ElementPtr object_of(const Json& entry) {
    ElementPtr obj = create_element_from_dict(entry);
    if (!obj) throw ResourceError(INTERNAL_SERVER_ERROR, "No resource object");
    return obj;
}

}  // namespace

ResourceError::ResourceError(std::string_view e, std::optional<std::string> m)
    : std::runtime_error(std::string(e) + (m ? ": " + *m : std::string())),
      error(e),
      msg(std::move(m)) {}

std::vector<std::string> rsc_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (true) {
        const std::size_t slash = path.find('/', pos);
        pieces.emplace_back(
            path.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return pieces;
}

ReplyRecord response(std::string_view reason, std::optional<int> code, std::string content,
                     std::optional<HeaderList> headers, std::optional<std::string> msg) {
    ReplyRecord r;
    r.reason = std::string(reason);
    r.code = code;
    r.content = std::move(content);
    r.headers = std::move(headers);
    r.msg = std::move(msg);
    return r;
}

ReplyRecord& number_reply(ReplyRecord& reply) {
    reply.code = http_code(reply.reason).value_or(500);
    return reply;
}

Body parse_body(const std::string& content, int kind) {
    Body body;
    if (content.empty()) return body;
    if (kind == CONTENT_JSON) {
        body.json = dash::json_parse(content);
    } else {
        body.xml = parse_content(content);
        if (body.xml && !dynamic_cast<Element*>(body.xml.get()))
            throw ResourceError(INTERNAL_SERVER_ERROR, "Body is no resource object");
    }
    return body;
}

namespace {

// A file system whose files other hosts can change: those changes give no local notice.
bool shared_with_other_hosts(const std::filesystem::path& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFE534D42UL:  // SMB2
        case 0xFF534D42UL:  // CIFS
        case 0x65735546UL:  // FUSE
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
        case 0x73757245UL:  // Coda
        case 0x7461636FUL:  // OCFS2
        case 0x01161970UL:  // GFS2
        case 0x47504653UL:  // GPFS
        case 0x0BD00BD0UL:  // Lustre
            return true;
        default:
            return false;
    }
}

}  // namespace

// Watches every folder on the file's path and the file itself: a change of the file (written,
// truncated, touched, replaced, renamed or deleted) or of a folder on its way queues a notice
// before the call that made it returns, so a request that finds none follows no change. A path
// whose resolution the watches cannot follow (relative, or through a symlink), or on a file
// system other hosts can write, is not watched; neither is one after a folder on it changed or
// notices were lost: every look then reports touched, and the file is checked by its stat() as
// without a watch.
ResourceServer::FileWatch::FileWatch(const std::filesystem::path& file)
    : name_(file.filename().string()) {
    if (!file.is_absolute() || name_.empty() || name_ == "." || name_ == "..") return;
    if (shared_with_other_hosts(file.parent_path())) return;
    std::vector<std::string> folders;
    for (const auto& part : file.parent_path().relative_path()) {
        const std::string p = part.string();
        if (p.empty()) continue;
        if (p == "." || p == "..") return;
        folders.push_back(p);
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    std::filesystem::path dir = file.root_path();
    for (std::size_t i = 0; i <= folders.size(); ++i) {
        const bool last = i == folders.size();
        std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
        if (last) mask |= IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
        if (wd < 0) {
            lose();
            return;
        }
        steps_.push_back({wd, last ? name_ : folders[i], last});
        // Checked after its folder's watch is set, so that a later swap is a notice.
        const std::filesystem::path next = last ? file : dir / folders[i];
        struct stat st {};
        const bool exists = ::lstat(next.c_str(), &st) == 0;
        if ((exists && S_ISLNK(st.st_mode)) || (!last && (!exists || !S_ISDIR(st.st_mode)))) {
            lose();
            return;
        }
        dir = next;
    }
    file_ = file;
    watch_file();
}

ResourceServer::FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void ResourceServer::FileWatch::lose() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The file's own inode is watched too: a write through another name of it (a hard link
// elsewhere) gives no notice in the folder. A file put in its place is watched anew at the next
// look, before the stat that follows it.
void ResourceServer::FileWatch::watch_file() {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) return lose();  // leads to a file that no watch here sees
    if (::inotify_add_watch(fd_, file_.c_str(),
                            IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW) < 0 &&
        errno != ENOENT)
        lose();  // out of watches: a write through another name would go unseen
}

bool ResourceServer::FileWatch::touched() {
    if (fd_ < 0) return true;
    bool touched = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) touched = true;  // unreadable: trust nothing
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Lost notices may have held a folder's change.
            if (ev->mask & IN_Q_OVERFLOW) {
                lose();
                return true;
            }
            const auto step = std::find_if(steps_.begin(), steps_.end(),
                                           [&](const Step& s) { return s.wd == ev->wd; });
            if (step == steps_.end()) {
                touched = true;  // the file's inode, now or before it was replaced
                continue;
            }
            // A folder gone or elsewhere, or one on the path swapped, leaves the watches on
            // what is no longer the path.
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                lose();
                return true;
            }
            if (ev->len == 0 || step->name != ev->name) continue;
            if (!step->last) {
                lose();
                return true;
            }
            touched = true;
        }
    }
    if (touched) watch_file();
    return touched;
}

ResourceServer::ResourceServer(std::filesystem::path server_file, ResourceOptions options)
    : server_file_(std::move(server_file)),
      options_(std::move(options)),
      watch_(std::make_unique<FileWatch>(server_file_)) {
    resources_ = default_tree(now_seconds(), options_);
    update_server_file();
}

const Json& ResourceServer::update_resources() {
    // The file is what was last read or written: back to what it holds.
    const auto unchanged = [&]() -> const Json& {
        if (dirty_) resources_ = clean_;
        dirty_ = false;
        return resources_;
    };
    // Events queued up to now are drained before the file is looked at, so a change made after
    // this look is an event of the next one.
    if (!watch_->touched() && stamp_) return unchanged();
    struct stat st {};
    if (::stat(server_file_.c_str(), &st) == 0 && stamp_) {
        const FileStamp now{
            static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<unsigned long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
        if (now == *stamp_) return unchanged();
    }
    stamp_.reset();
    bytes_ = dash::read_file(server_file_);
    resources_ = store_from_bytes(bytes_);
    migrate_sfdi_key(resources_);
    clean_ = resources_;
    dirty_ = false;
    ++generation_;
    remember_file();
    return resources_;
}

void ResourceServer::remember_file() {
    struct stat st {};
    if (::stat(server_file_.c_str(), &st) != 0) {
        stamp_.reset();
        return;
    }
    stamp_ = FileStamp{
        static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
        static_cast<unsigned long long>(st.st_size),
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::uint64_t served_sfdi(const Json& store) {
    const auto it = store.find("/edev/1");
    if (it == store.end() || !it->is_object() || !it->contains("EndDevice")) return 0;
    const Json& ed = (*it)["EndDevice"];
    if (!ed.is_object() || !ed.contains("sFDI")) return 0;
    const Json& v = ed["sFDI"];
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::uint64_t>();
    return 0;
}

void set_served_sfdi(Json& store, std::uint64_t sfdi) {
    if (store.contains("/edev/1") && store["/edev/1"].contains("EndDevice"))
        store["/edev/1"]["EndDevice"]["sFDI"] = sfdi;
    if (store.contains("/edev") && store["/edev"].contains("EndDeviceList")) {
        Json& list = store["/edev"]["EndDeviceList"]["EndDevice"];
        if (list.is_array() && !list.empty()) list[0]["sFDI"] = sfdi;
    }
}

void ResourceServer::update_server_file() {
    std::string bytes = store_to_bytes(resources_);
    if (stamp_ && bytes == bytes_) {
        // Unchanged: the file already holds these bytes (when nobody else replaced it).
        const auto before = stamp_;
        remember_file();
        if (stamp_ == before) {
            if (dirty_) {
                clean_ = resources_;
                ++generation_;
            }
            dirty_ = false;
            return;
        }
    }
    stamp_.reset();
    dash::write_file_atomic(server_file_, bytes);
    bytes_ = std::move(bytes);
    clean_ = resources_;
    dirty_ = false;
    ++generation_;
    remember_file();
}

void ResourceServer::event(const std::string& text) const {
    if (options_.on_event) options_.on_event(text);
}

void ResourceServer::require_served(const Caller& caller) const {
    const std::uint64_t served = served_sfdi(resources_);
    if (served == 0 || served != caller.sfdi)
        throw ResourceError(NOT_FOUND,
                            "sfdi " + std::to_string(caller.sfdi) + " is not the served device");
}

std::pair<Json, ReplyRecord> ResourceServer::get(const std::string& path, const std::string& query,
                                                 const Caller& caller) {
    check_get(path, caller);
    return build_get(path, query);
}

// A read of an unchanged store gives the same reply again, so it is kept until the store
// changes; "/tm" carries the time of the reply and is always built anew.
std::shared_ptr<const ReplyRecord> ResourceServer::get_reply(const std::string& path,
                                                            const std::string& query,
                                                            const Caller& caller) {
    check_get(path, caller);
    const auto built = [&] {
        ReplyRecord r = build_get(path, query).second;
        return std::make_shared<const ReplyRecord>(std::move(number_reply(r)));
    };
    if (dirty_ || path == "/tm") return built();
    if (replies_generation_ != generation_) {
        replies_.clear();
        replies_generation_ = generation_;
    }
    std::string key = path;
    key += '?';
    key += query;
    if (const auto it = replies_.find(key); it != replies_.end()) return it->second;
    auto reply = built();
    if (replies_.size() >= MAX_KEPT_REPLIES) replies_.clear();
    replies_.emplace(std::move(key), reply);
    return reply;
}

void ResourceServer::check_get(const std::string& path, const Caller& caller) {
    update_resources();
    const std::string last = rsc_path(path).back();
    if (last == "dcap") {
        const std::uint64_t before = served_sfdi(resources_);
        if (before != caller.sfdi) {
            event(before == 0 ? "Serving device sfdi " + std::to_string(caller.sfdi)
                              : "Served identity taken over: sfdi " + std::to_string(before) +
                                    " -> sfdi " + std::to_string(caller.sfdi));
        }
        if (before != caller.sfdi) {
            dirty_ = true;
            set_served_sfdi(resources_, caller.sfdi);
            update_server_file();
        }
    } else if (last == "edev") {
        const bool is_served = caller.sfdi != 0 && served_sfdi(resources_) == caller.sfdi;
        // Looked up without operator[], which would add the keys it misses to the store.
        const Json* recorded = &resources_;
        for (const char* key : {"/edev/1", "EndDevice", "lFDI"}) {
            if (!recorded || !recorded->is_object() || !recorded->contains(key)) {
                recorded = nullptr;
                break;
            }
            recorded = &recorded->at(key);
        }
        if (is_served && recorded && *recorded == Json(caller.lfdi)) {
            // Already recorded: nothing to write.
        } else if (is_served) {
            dirty_ = true;
            Json& list = resources_["/edev"]["EndDeviceList"]["EndDevice"];
            if (list.is_array() && !list.empty()) list[0]["lFDI"] = caller.lfdi;
            resources_["/edev/1"]["EndDevice"]["lFDI"] = caller.lfdi;
            update_server_file();
        } else {
            event("LFDI of sfdi " + std::to_string(caller.sfdi) +
                  " not recorded: it is not the served device");
        }
    } else {
        require_served(caller);
    }
    if (!resources_.contains(path)) throw ResourceError(NOT_FOUND, path);
}

std::pair<Json, ReplyRecord> ResourceServer::build_get(const std::string& path,
                                                       const std::string& query) {
    Json entry = resources_[path];
    if (path == "/tm" && entry.contains("Time")) {
        // The time of the reply; the file keeps the time of its last write.
        const std::int64_t now = now_seconds();
        entry["Time"]["currentTime"] = now;
        entry["Time"]["localTime"] = now;
    }
    apply_paging(entry, Paging{query_number(query, "s"), query_number(query, "l")});
    ElementPtr obj = object_of(entry);
    const bool is_time = obj->has_member("href") && obj->get("href") == Json("/tm");
    return {entry, xml_reply(OK, *obj, !is_time)};
}

ReplyRecord ResourceServer::put(const std::string& path, const Body& body) {
    Json fields;
    if (body.json && body.json->is_object())
        fields = *body.json;
    else if (body.xml)
        fields = static_cast<const Element&>(*body.xml).to_dict();
    else
        throw ResourceError(INTERNAL_SERVER_ERROR, "PUT needs a resource or a JSON map");
    update_resources();
    dirty_ = true;
    Json entry;
    static constexpr std::pair<std::string_view, std::string_view> by_path[] = {
        {"ders", "DERStatus"},
        {"dera", "DERAvailability"},
        {"dercap", "DERCapability"},
        {"derg", "DERSettings"},
        {"di", "DeviceInformation"}};
    for (const auto& [piece, cls] : by_path) {
        if (path.find(piece) != std::string::npos) {
            fields["href"] = path;
            entry = Json::object({{std::string(cls), fields}});
            break;
        }
    }
    if (entry.is_null()) {
        if (!body.json || !fields.is_object() || fields.size() != 1)
            throw ResourceError(INTERNAL_SERVER_ERROR, "PUT of " + path + " needs {class: fields}");
        entry = fields;
    }
    ElementPtr obj = object_of(entry);  // before the store changes: a bad entry writes nothing
    resources_[path] = entry;
    update_server_file();
    return xml_reply(OK, *obj, true);
}

ReplyRecord ResourceServer::del(const std::string& path) {
    update_resources();
    dirty_ = true;
    detail::delete_control(resources_, path);
    update_server_file();
    return empty_reply(NO_CONTENT);
}

ReplyRecord ResourceServer::post(const std::string& path, const Body& body) {
    if (!body.xml) throw ResourceError(INTERNAL_SERVER_ERROR, "POST needs a resource object");
    const auto& obj = static_cast<const Element&>(*body.xml);
    update_resources();
    dirty_ = true;
    Json fields = obj.to_dict();
    const std::string cls(obj.type_name());
    std::optional<Json> echo;
    if (path.find("mup") != std::string::npos) {
        if (path == "/mup") {
            detail::post_mirror_usage_point(resources_, cls, fields, options_.poll_rate);
        } else if (path == "/mup/1") {
            detail::post_mirror_readings(resources_, cls, fields);
        } else {
            // A simulated device posts its list through the resource-configuration path: the
            // list is stored where that path names, so the device reads back what it posted.
            // Only over a list the tree holds: such a post adds no path and replaces no other kind.
            static constexpr std::string_view rsc = "/config/rsc/";
            if (cls == "MirrorUsagePointList" && path.starts_with(rsc)) {
                const auto at = resources_.find(path.substr(rsc.size() - 1));
                if (at != resources_.end() && at->is_object() && at->contains(cls))
                    *at = Json::object({{cls, fields}});
            }
            echo = fields;
        }
    } else if (path.find("lel") != std::string::npos) {
        detail::post_log_event(resources_, path, fields);
        echo = fields;
    } else if (path.find("rsp") != std::string::npos) {
        detail::post_response(resources_, path, fields);
        echo = fields;
    } else {
        dash::log("NOT SET");
        event("POST " + path + ": NOT SET");
        echo = fields;
    }
    update_server_file();
    if (path == "/mup") return empty_reply(CREATED, "/mup/1");
    if (path == "/mup/1") return empty_reply(CREATED, "/upt/1/mr");
    return xml_reply(OK, *object_of(Json::object({{cls, *echo}})), true);
}

ReplyRecord ResourceServer::process_http(const RequestRecord& req, const Caller& caller) {
    return *process_http_shared(req, caller);
}

std::shared_ptr<const ReplyRecord> ResourceServer::process_http_shared(const RequestRecord& req,
                                                                       const Caller& caller) {
    ReplyRecord reply;
    try {
        if (!req.method || !req.uri) throw ResourceError(INTERNAL_SERVER_ERROR, "Bad request line");
        const std::string& uri = *req.uri;
        const std::size_t q = uri.find('?');
        const std::string path = uri.substr(0, q);
        if (path.empty() || path.front() != '/')
            throw ResourceError(NOT_FOUND, "No resource path: " + path);
        const std::string query = q == std::string::npos ? std::string() : uri.substr(q + 1);
        const auto ct = req.header("content-type");
        const int kind = ct && ct->find("json") != std::string::npos ? CONTENT_JSON : CONTENT_XML;
        const std::string& method = *req.method;
        if (method == "GET") {
            return get_reply(path, query, caller);  // numbered already
        } else if (method == "POST" || method == "PUT" || method == "DELETE") {
            update_resources();
            require_served(caller);
            const Body body = parse_body(req.body, kind);
            reply = method == "POST"  ? post(path, body)
                    : method == "PUT" ? put(path, body)
                                      : del(path);
        } else {
            reply = response(METHOD_NOT_ALLOWED);
        }
    } catch (const ResourceError& e) {
        dash::log("Error processing HTTP request: " + logged_text(e.what()));
        reply = response(e.error, std::nullopt, {}, std::nullopt, e.msg);
    } catch (const std::exception& e) {
        dash::log("Error processing HTTP request: " + logged_text(e.what()));
        reply = response(INTERNAL_SERVER_ERROR, std::nullopt, {}, std::nullopt, e.what());
    }
    return std::make_shared<const ReplyRecord>(std::move(number_reply(reply)));
}

ResourceServer::LocalResult ResourceServer::process_local(const std::string& path,
                                                          const std::string& content,
                                                          const std::string& method,
                                                          const Caller& caller) {
    LocalResult result;
    const Body body = parse_body(
        content, !content.empty() && content.front() == '{' ? CONTENT_JSON : CONTENT_XML);
    if (method == "GET") {
        result.entry = get(path, {}, caller).first;
    } else if (method == "POST") {
        result.reply = post(path, body);
    } else if (method == "PUT") {
        result.reply = put(path, body);
    } else if (method == "DELETE") {
        result.reply = del(path);
    } else {
        throw ResourceError(METHOD_NOT_ALLOWED, method);
    }
    if (result.reply) number_reply(*result.reply);
    return result;
}

}  // namespace ieee2030_5::server
