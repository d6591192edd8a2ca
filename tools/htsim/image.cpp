/*
 * Reads and writes the memory image. The image is a text of "station" lines, each choosing one
 * configured station, followed by lines that Memory applies to that station's memory.
 * LoadImageFile reads a regular file whole and passes it to LoadImageText. SaveImageFile writes
 * ImageText into a new file beside the target and renames it over the target, so the target path
 * holds either the old image or the new one. Symbolic links are followed to the file they end at,
 * and that file is replaced while the link stays; CheckImageWritable runs the same target checks
 * and file creation without writing anything.
 */
#include "image.h"

#include "hex.h"
#include "terminal_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace htsim {
namespace {

bool ParseByte(std::string_view text, uint8_t &value) {
    uint32_t parsed;
    // Exactly two hex digits are required, so "1" or "123" is refused.
    if (text.size() != 2 || !ParseHex(text, parsed)) {
        return false;
    }
    value = static_cast<uint8_t>(parsed);
    return true;
}

} // namespace

bool ParseStationText(std::string_view text, StationAddress &station) {
    // The text is "LL:UU" or "LL:UU:OO"; "01:02:2A" gives loop 1, unit 2 and office 42.
    if ((text.size() != 5 && text.size() != 8) || text[2] != ':' ||
        (text.size() == 8 && text[5] != ':')) {
        return false;
    }
    StationAddress parsed;
    if (!ParseByte(text.substr(0, 2), parsed.loop) || !ParseByte(text.substr(3, 2), parsed.unit)) {
        return false;
    }
    if (text.size() == 8) {
        uint8_t office;
        if (!ParseByte(text.substr(6, 2), office)) {
            return false;
        }
        parsed.office = office;
    }
    // `station` changes only on success.
    station = parsed;
    return true;
}

std::string StationText(const StationAddress &station) {
    std::string out = Hex(station.loop, 2) + ":" + Hex(station.unit, 2);
    if (station.office >= 0) {
        out += ":" + Hex(static_cast<uint32_t>(station.office), 2);
    }
    return out;
}

bool LoadImageText(std::string_view text, const std::vector<StationAddress> &stations,
                   std::vector<Memory> &memories, std::string &error) {
    // Lines before any station line go to the first station.
    size_t current = 0;
    int number = 0;
    // No copy of the text or of a line: an image may be large.
    for (size_t at = 0; at < text.size();) {
        // A last line without a newline is still read, and a final newline ends the loop without
        // adding an empty line.
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // A bad line is shown cut short and escaped: it may be huge or
        // binary.
        const std::string shown = "\"" + terminal_text::EscapedShort(line, 80) + "\"";
        const size_t first = line.find_first_not_of(" \t");
        // The keyword must stand alone, followed by the end of the line, a blank or CR, so
        // "stations 01:02" is not a station line and goes to the memory.
        if (first != std::string_view::npos && line.substr(first, 7) == "station" &&
            (line.size() == first + 7 || line[first + 7] == ' ' || line[first + 7] == '\t' ||
             line[first + 7] == '\r')) {
            std::string_view rest = line.substr(first + 7);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
                rest.remove_prefix(1);
            }
            // A trailing CR is trimmed too, so a file with CRLF line ends loads.
            while (!rest.empty() &&
                   (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
                rest.remove_suffix(1);
            }
            StationAddress address;
            if (!ParseStationText(rest, address)) {
                error = "line " + std::to_string(number) + ": " + shown +
                        ": expected \"station LL:UU\" or \"station LL:UU:OO\", two hex digits "
                        "each";
                return false;
            }
            bool found = false;
            // Addresses are compared with the office included, so "01:02" does not pick a station
            // given as 01:02:2A.
            for (size_t i = 0; i < stations.size() && !found; ++i) {
                if (stations[i] == address) {
                    current = i;
                    found = true;
                }
            }
            if (!found) {
                error = "line " + std::to_string(number) + ": " + shown +
                        " names no station given with --station (add --station " +
                        StationText(address) + ")";
                return false;
            }
            continue;
        }
        std::string reason;
        // `memories` may be empty or shorter than `stations`, and then the chosen index has no
        // memory.
        if (current >= memories.size()) {
            error = "line " + std::to_string(number) + ": no station to load into";
            return false;
        }
        // Lines are applied as they are read, so on an error the memories already hold every line
        // before the bad one.
        if (!memories[current].ApplyImageLine(line, reason)) {
            error = "line " + std::to_string(number) + ": " + shown + ": " + reason;
            return false;
        }
    }
    return true;
}

std::string ImageText(const std::vector<StationAddress> &stations,
                      const std::vector<Memory> &memories) {
    std::string out = "# htsim memory image: area, hex address, hex value\n";
    // The loop stops at the shorter of the two lists, and each station line selects the station
    // whose lines follow, which is the form LoadImageText reads.
    for (size_t i = 0; i < stations.size() && i < memories.size(); ++i) {
        out += "station " + StationText(stations[i]) + "\n" + memories[i].ImageLines();
    }
    return out;
}

namespace {

// Only an image that does not exist yet gets this mode; an existing image keeps its own.
unsigned newFileMode = 0644;

// What a file is, for a message.
const char *KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "a/b" gives "a", "/b" gives "/", and a name without a slash gives the current directory ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file an image path stands for: the path itself, or where its chain of
// symbolic links ends. `exists` tells whether that file is there; `info` is
// its lstat then.
struct Target {
    std::string path;
    bool exists = false;
    struct stat info {};
};

bool ResolveTarget(const std::string &path, Target &target, std::string &error) {
    std::string current = path;
    // With hops running from 0 to 40, there are at most 41 lstat calls before the loop gives up.
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                error = std::strerror(errno);
                return false;
            }
            // A missing file is a valid target: a dangling link leads to the path it names, which
            // is then created there.
            target.path = current;
            target.exists = false;
            return true;
        }
        if (!S_ISLNK(info.st_mode)) {
            target.path = current;
            target.exists = true;
            target.info = info;
            return true;
        }
        char link[4096];
        const ssize_t n = readlink(current.c_str(), link, sizeof link - 1);
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        std::string next(link, static_cast<size_t>(n));
        // A relative link is resolved against the directory that holds the link itself.
        current = next[0] == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    error = "too many levels of symbolic links";
    return false;
}

// The target of an image path, refused unless it is a regular file or not
// there yet. `error` is complete.
bool ImageTarget(const std::string &path, Target &target, std::string &error) {
    std::string reason;
    if (!ResolveTarget(path, target, reason)) {
        error = "cannot write the image " + path + ": " + reason;
        return false;
    }
    // A missing target passes; an existing one must be a regular file.
    if (target.exists && !S_ISREG(target.info.st_mode)) {
        const std::string what =
            target.path == path ? "it is " : "it is a link to " + target.path + ", which is ";
        error = "cannot write the image " + path + ": " + what + KindOf(target.info.st_mode) +
                "; give a regular file or the name of a new one";
        return false;
    }
    return true;
}

// A new file of a unique name beside `target`, created exclusively: never
// an existing file, never through a link. Its descriptor, or -1.
int CreateBeside(const std::string &target, std::string &temporary, std::string &error) {
    const std::string directory = DirectoryOf(target);
    // The hidden name sits in the same directory, so the final rename stays within one file
    // system: for "d/img" it is "d/.img." followed by six characters that mkostemp fills in.
    std::string name = directory + "/." + BaseOf(target) + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkostemp creates the file exclusively; its final mode is set later with fchmod.
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + directory + ": " + std::strerror(errno);
        return -1;
    }
    temporary = buffer.data();
    return fd;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, and a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as a failure, so the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void SetNewImageMode(unsigned mode) {
    // Only the permission bits are kept: 04755 becomes 0755.
    newFileMode = mode & 0777;
}

bool LoadImageFile(const std::string &path, const std::vector<StationAddress> &stations,
                   std::vector<Memory> &memories, std::string &error) {
    // Without blocking: a FIFO would wait for a writer for good.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read the image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // The type is checked on the open descriptor, so the file that is read is the one that was
    // checked.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read the image " + path + ": it is " + KindOf(info.st_mode) +
                "; give a regular file or the name of a new one";
        close(fd);
        return false;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        // The file is read whole in 64 KiB pieces, with retries on EINTR, and the text is parsed
        // only after the file is closed.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read the image " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!LoadImageText(content, stations, memories, error)) {
        // The path is put in front of LoadImageText's "line N: ..." message.
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool CheckImageWritable(const std::string &path, std::string &error) {
    Target target;
    if (!ImageTarget(path, target, error)) {
        return false;
    }
    std::string temporary, reason;
    // Creating and removing a file shows that the directory accepts new files; the target itself
    // is not touched.
    const int fd = CreateBeside(target.path, temporary, reason);
    if (fd < 0) {
        error = "cannot write the image " + path + ": " + reason;
        return false;
    }
    close(fd);
    unlink(temporary.c_str());
    return true;
}

bool SaveImageFile(const std::string &path, const std::vector<StationAddress> &stations,
                   const std::vector<Memory> &memories, std::string &error) {
    Target target;
    if (!ImageTarget(path, target, error)) {
        return false;
    }
    std::string temporary, reason;
    const int fd = CreateBeside(target.path, temporary, reason);
    if (fd < 0) {
        error = "cannot write the image " + path + ": " + reason;
        return false;
    }
    // The image keeps its mode (and, for root, its owner).
    bool ok = WriteAll(fd, ImageText(stations, memories));
    // errno is taken at once, before later calls can overwrite it.
    int failure = ok ? 0 : errno;
    if (ok) {
        // An existing file keeps its permission and special bits. fchmod is not subject to the
        // umask, so a new file gets exactly newFileMode.
        const mode_t mode = target.exists ? (target.info.st_mode & 07777) : newFileMode;
        if (fchmod(fd, mode) != 0) {
            ok = false;
            failure = errno;
        }
    }
    // The result of fchown is ignored, so if the change fails the file keeps the owner it was
    // created with.
    if (ok && target.exists && geteuid() == 0) {
        (void)!fchown(fd, target.info.st_uid, target.info.st_gid);
    }
    // A failing close counts as a failed save, just as a failed write does.
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    // Looked at again right before the rename: what was checked may have
    // been replaced by something that must not be.
    Target now;
    // On this failure the message is the one ImageTarget wrote.
    if (ok && !ImageTarget(path, now, error)) {
        unlink(temporary.c_str());
        return false;
    }
    if (!ok) {
        error = "cannot write the image " + path + ": " + std::strerror(failure);
        unlink(temporary.c_str());
        return false;
    }
    // The rename goes to the resolved path, so a link to the image stays a link; if the rename
    // fails, the temporary file is removed.
    if (std::rename(temporary.c_str(), target.path.c_str()) != 0) {
        error = "cannot replace " + target.path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace htsim
