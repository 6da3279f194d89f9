#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace dash {
namespace {
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail("cannot create a temporary file beside " + path.string());
    auto cleanup = [&] { ::close(fd); ::unlink(tmpl.c_str()); };
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno; cleanup(); errno = e;
            fail("cannot write " + tmpl);
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (::fsync(fd) != 0) { const int e = errno; cleanup(); errno = e; fail("cannot flush " + tmpl); }
    ::close(fd);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int e = errno; ::unlink(tmpl.c_str()); errno = e;
        fail("cannot replace " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
    return ss.str();
}

}  // namespace dash
