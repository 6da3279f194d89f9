#pragma once
// The test server's resource store and its request handling. The store is a map from resource
// path to the dictionary form of one resource ({class name: fields}); the SFDI of the client it
// serves is the `sFDI` of the end device "/edev/1" (0 before any client read "/dcap"), an
// integer field, never a key beside the paths. It lives in "server.rsc": every
// request reads the file first and every changing request writes it back whole, so the file is
// the state between requests. Construction resets the file to the default tree.
//
// Who may do what: the client that last read "/dcap" is the one served (a takeover is reported
// to the event sink); any client may read "/edev", but only the served one's LFDI is recorded;
// every other read, and every write, by another client is answered 404.
//
// Thread safety: none; the server calls it from its one event-loop thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_text.hpp"
#include "ieee2030_5/model/value.hpp"
#include "ieee2030_5/server/constants.hpp"
#include "ieee2030_5/server/records.hpp"

namespace ieee2030_5::server {

/// A request handler's failure: `error` is a reason phrase of the table, `msg` a detail.
class ResourceError : public std::runtime_error {
public:
    explicit ResourceError(std::string_view error = INTERNAL_SERVER_ERROR,
                           std::optional<std::string> msg = std::nullopt);
    std::string error;
    std::optional<std::string> msg;
};

struct ResourceOptions {
    std::int64_t poll_rate = POLL_RATE;
    std::int64_t pin = DEFAULT_PIN;  ///< the Registration's pIN
    /// Receives the store's notable events (identity takeover, an unhandled POST path).
    std::function<void(const std::string&)> on_event;
};

/// The identity of the client a request came from (from its TLS certificate).
struct Caller {
    std::string lfdi;
    std::uint64_t sfdi = 0;
};

/// A parsed request body: an XML resource object, a JSON value, or nothing.
struct Body {
    std::unique_ptr<Object> xml;
    std::optional<dash::Json> json;
    bool empty() const { return !xml && !json; }
};

/// The served device's SFDI: the `sFDI` of "/edev/1"; 0 when none is served.
std::uint64_t served_sfdi(const dash::Json& store);
/// Sets the `sFDI` of "/edev/1" and of the first item of "/edev".
void set_served_sfdi(dash::Json& store, std::uint64_t sfdi);

/// The default tree at `now` (seconds since the epoch), in the order of its table.
dash::Json default_tree(std::int64_t now, const ResourceOptions& options = {});
/// "/a/b" -> {"a", "b"}; "" -> {""}.
std::vector<std::string> rsc_path(std::string_view path);
/// A reply record with `reason` and no code (numbered later by `number_reply`).
ReplyRecord response(std::string_view reason, std::optional<int> code = std::nullopt,
                     std::string content = {}, std::optional<HeaderList> headers = std::nullopt,
                     std::optional<std::string> msg = std::nullopt);

class ResourceServer {
public:
    /// Builds the default tree and writes it to `server_file`, replacing the file.
    /// @throws std::system_error, StoreFileError
    explicit ResourceServer(std::filesystem::path server_file, ResourceOptions options = {});

    /// Reads the file into the store. @throws std::system_error, StoreFileError
    const dash::Json& update_resources();
    /// Writes the file (unless it already holds exactly this store).
    void update_server_file();
    const dash::Json& resources() const { return resources_; }
    /// Changes with every change of the store as the file holds it.
    std::uint64_t generation() const { return generation_; }
    /// True while the store in memory differs from the file (a request that failed midway).
    bool dirty() const { return dirty_; }
    const std::filesystem::path& server_file() const { return server_file_; }

    /// One request in, one numbered reply out; never throws for an error of the request.
    ReplyRecord process_http(const RequestRecord& req, const Caller& caller);
    /// The same reply, shared: a kept GET reply is handed out as it is, without a copy.
    std::shared_ptr<const ReplyRecord> process_http_shared(const RequestRecord& req,
                                                           const Caller& caller);

    /// The dispatch for a caller on the server's own thread, without HTTP and without the
    /// identity check on writes: "GET" gives the stored entry, the others their replies.
    struct LocalResult {
        std::optional<dash::Json> entry;
        std::optional<ReplyRecord> reply;
    };
    LocalResult process_local(const std::string& path, const std::string& content,
                              const std::string& method, const Caller& caller);

    /// The handlers; each reads the store first. @throws ResourceError and the model's errors.
    std::pair<dash::Json, ReplyRecord> get(const std::string& path, const std::string& query,
                                           const Caller& caller);
    ReplyRecord post(const std::string& path, const Body& body);
    ReplyRecord put(const std::string& path, const Body& body);
    ReplyRecord del(const std::string& path);

private:
    void event(const std::string& text) const;
    void require_served(const Caller& caller) const;
    void remember_file();
    /// A GET's store read and who-may-read checks. @throws ResourceError
    void check_get(const std::string& path, const Caller& caller);
    std::pair<dash::Json, ReplyRecord> build_get(const std::string& path, const std::string& query);
    std::shared_ptr<const ReplyRecord> get_reply(const std::string& path, const std::string& query,
                                                 const Caller& caller);

    std::filesystem::path server_file_;
    ResourceOptions options_;
    dash::Json resources_;
    // What the file held when last read or written, to skip re-reading (and rewriting) a file
    // that has not changed: its identity and the bytes.
    struct FileStamp {
        unsigned long long dev = 0, ino = 0, size = 0;
        long long mtime_ns = -1;
        bool operator==(const FileStamp&) const = default;
    };
    std::optional<FileStamp> stamp_;
    // Tells whether anything may have touched the file since the last look, so that a request
    // after none needs no stat() (which walks the whole path).
    class FileWatch {
    public:
        explicit FileWatch(const std::filesystem::path& file);
        ~FileWatch();
        FileWatch(const FileWatch&) = delete;
        FileWatch& operator=(const FileWatch&) = delete;
        /// True unless the watch is sure that nothing touched the file since the last call.
        bool touched();

    private:
        void lose();  ///< from now on every look reports touched
        void watch_file();
        struct Step {
            int wd;            ///< the watch of one folder on the path
            std::string name;  ///< the next folder's or the file's name in it
            bool last;         ///< the file's own folder
        };
        int fd_ = -1;
        std::string name_;
        std::filesystem::path file_;
        std::vector<Step> steps_;
    };
    std::unique_ptr<FileWatch> watch_;
    std::string bytes_;
    dash::Json clean_;    ///< the store as the file holds it
    bool dirty_ = false;  ///< `resources_` changed since it was last read or written
    std::uint64_t generation_ = 0;  ///< counts the changes of `clean_`
    // GET replies built from `clean_` as it was at `replies_generation_`, by "path?query".
    static constexpr std::size_t MAX_KEPT_REPLIES = 64;
    std::unordered_map<std::string, std::shared_ptr<const ReplyRecord>> replies_;
    std::uint64_t replies_generation_ = 0;
};

/// Parses a request body by its kind. @throws the model's errors, nlohmann's parse_error
Body parse_body(const std::string& content, int kind);
/// The reply's code from its reason phrase.
ReplyRecord& number_reply(ReplyRecord& reply);

}  // namespace ieee2030_5::server
