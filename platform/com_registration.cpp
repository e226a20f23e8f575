/*
 * Stores class registrations and type descriptions as small text files, reads a record's text
 * back, and checks who could alter a file before something is taken from it. A scope and a GUID
 * become a path, and an empty path stands for "no folder found" until the write or remove step
 * turns it into E_FAIL. Writing goes through one routine that fills a temporary file and renames
 * it over the target. Writes and removals leave their outcome in a per-thread text, while parsing
 * and the path check report through `why` instead.
 */
#include "platform/com_registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KezPlatform {

namespace {

// One text per thread, so no lock is needed and a failure on one thread cannot replace the text
// another is about to read.
thread_local std::string tLastError;

constexpr const char* kFolderName = "kez-com";
constexpr const char* kMachineFolder = "/usr/local/share/kez-com";

std::string SystemText(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be in `buf`.
    return strerror_r(err, buf, sizeof buf);
}

// A read-only file system counts as denied access, like a missing permission; the exact cause
// survives only in the text that Fail stores.
HRESULT FromErrno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return E_ACCESSDENIED;
        case ENOMEM:
            return E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

HRESULT Fail(int err, const std::string& what) {
    SetLastComErrorText(what + ": " + SystemText(err));
    return FromErrno(err);
}

// Settings that steer where code is loaded from are ignored in a set-user-id program.
std::string Setting(const char* name) {
    // Unset, ignored and empty settings all come back as "", so callers need only one test.
    const char* value = secure_getenv(name);
    return value ? value : "";
}

// HOME wins when it is absolute; otherwise the password entry of the effective user is asked. A
// lookup can return 0 and still find no entry, hence the separate test of `found`. `pw_dir` points
// into `buf`, so it is copied into the returned string before the buffer goes.
std::string HomeFolder() {
    std::string home = Setting("HOME");
    if (!home.empty() && home.front() == '/') return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

// Makes `folder` and its missing parents. The user's own folders get 0700, as the data
// folders of a user are made.
bool MakeFolders(const std::string& folder, mode_t mode) {
    // Starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b". Folders that already
    // exist keep their mode.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the end result is
    // checked to be a folder.
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

HRESULT WriteAtomically(RegistrationScope scope, const std::string& path, std::string_view text) {
    if (path.empty()) {
        SetLastComErrorText("no folder for registration records (no home folder)");
        return E_FAIL;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!MakeFolders(folder, scope == RegistrationScope::kUser ? 0700 : 0755))
        return Fail(errno, "cannot make " + folder);
    // The temporary file sits beside the target because a rename replaces a file in one step only
    // within one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Fail(errno, "cannot write in " + folder);
    // `err` keeps the first failure. Later steps are then skipped, except close, which must run on
    // every path to release the descriptor.
    int err = 0;
    // mkostemp creates the file with mode 0600; other users must be able to read a machine-wide
    // record, whatever the umask is.
    if (fchmod(fd, 0644) != 0) err = errno;
    std::size_t done = 0;
    while (err == 0 && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return Fail(err, "cannot write " + path);
    }
    // The rename itself reaches the disk with the folder.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a failure to open or sync the folder does not turn
    // the result into an error.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    SetLastComErrorText("");
    return S_OK;
}

HRESULT RemoveFile(const std::string& path) {
    if (path.empty()) {
        SetLastComErrorText("no folder for registration records (no home folder)");
        return E_FAIL;
    }
    // ENOENT covers a missing folder as well as a missing file. The folder itself is left behind
    // even when it becomes empty.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno, "cannot remove " + path);
    SetLastComErrorText("");
    return S_OK;
}

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
// count as control characters. Tabs are refused too.
bool HasControl(std::string_view value) {
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

bool OwnedWell(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

}  // namespace

std::string LastComErrorText() {
    return tLastError;
}
void SetLastComErrorText(std::string text) {
    tLastError = std::move(text);
}

// A relative setting is passed over rather than reported. With XDG_DATA_HOME=/data the user folder
// is /data/kez-com; with "data" and a home of /home/u it is /home/u/.local/share/kez-com.
std::string RecordFolder(RegistrationScope scope) {
    if (scope == RegistrationScope::kMachine) {
        const std::string moved = Setting("KEZ_COM_MACHINE_DIR");
        if (!moved.empty() && moved.front() == '/') return moved;
        return kMachineFolder;
    }
    // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
    const std::string data = Setting("XDG_DATA_HOME");
    if (!data.empty() && data.front() == '/') return data + "/" + kFolderName;
    const std::string home = HomeFolder();
    if (home.empty()) return "";
    return home + "/.local/share/" + kFolderName;
}

// The GUID is written in lower case here for writing and removing alike; on a case-sensitive file
// system another spelling would name a different file.
std::string ClassRecordPath(RegistrationScope scope, REFCLSID clsid) {
    const std::string folder = RecordFolder(scope);
    return folder.empty() ? "" : folder + "/" + GuidToText(clsid, true) + ".class";
}

std::string TypeDescriptionPath(RegistrationScope scope, REFGUID libid) {
    const std::string folder = RecordFolder(scope);
    return folder.empty() ? "" : folder + "/" + GuidToText(libid, true) + ".typelib";
}

bool FormatClassRecord(const ClassRecord& r, std::string& text) {
    // Checked before `text` is touched, so a refusal leaves the caller's string as it was.
    for (const std::string* v : {&r.name, &r.inprocServer, &r.threadingModel, &r.typeLib, &r.version})
        if (HasControl(*v)) return false;
    text = "# Registration record of an in-process automation class\n";
    text += "CLSID=" + GuidToText(r.clsid, true) + "\n";
    text += "Class=" + r.name + "\n";
    if (r.programmable) text += "Programmable=\n";
    text += "InprocServer32=" + r.inprocServer + "\n";
    text += "ThreadingModel=" + r.threadingModel + "\n";
    text += "TypeLib=" + r.typeLib + "\n";
    text += "Version=" + r.version + "\n";
    return true;
}

// Fills a local record and moves it to `out` only at the end, so a refused text leaves `out`
// unchanged. CLSID and a non-empty InprocServer32 are required; other keys may be absent.
bool ParseClassRecord(std::string_view text, ClassRecord& out, std::string& why) {
    ClassRecord r;
    bool haveClsid = false;
    bool haveServer = false;
    // These views point into the caller's buffer, which outlives the loop; shrinking `text` moves
    // only the view.
    std::vector<std::string_view> seen;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (HasControl(line)) {
            why = "line " + std::to_string(lineNo) + " holds a control character";
            return false;
        }
        // Only the first '=' splits the line, so a value may contain more of them. Spaces are kept
        // on both sides.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            why = "line " + std::to_string(lineNo) + " is not key=value";
            return false;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        // Unknown keys are held to this rule too, since the check comes before the key is
        // recognised.
        for (std::string_view k : seen) {
            if (k == key) {
                why = "key " + std::string(key) + " given twice";
                return false;
            }
        }
        seen.push_back(key);
        if (key == "CLSID") {
            if (!GuidFromText(value, r.clsid)) {
                why = "CLSID is not a braced GUID";
                return false;
            }
            haveClsid = true;
        } else if (key == "Class") {
            r.name = value;
        } else if (key == "Programmable") {
            // Presence alone sets the flag; the value is ignored, so "Programmable=0" also means
            // true.
            r.programmable = true;
        } else if (key == "InprocServer32") {
            r.inprocServer = value;
            haveServer = !value.empty();
        } else if (key == "ThreadingModel") {
            r.threadingModel = value;
        } else if (key == "TypeLib") {
            r.typeLib = value;
        } else if (key == "Version") {
            r.version = value;
        }
        // Other keys belong to later writers and are passed over.
    }
    if (!haveClsid) {
        why = "no CLSID";
        return false;
    }
    if (!haveServer) {
        why = "no InprocServer32";
        return false;
    }
    out = std::move(r);
    return true;
}

HRESULT WriteClassRecord(RegistrationScope scope, const ClassRecord& record) {
    std::string text;
    if (!FormatClassRecord(record, text)) {
        SetLastComErrorText("a value of the class record holds a control character");
        return E_INVALIDARG;
    }
    return WriteAtomically(scope, ClassRecordPath(scope, record.clsid), text);
}

// The text is stored exactly as given, without the control-character check that class records get.
HRESULT WriteTypeDescription(RegistrationScope scope, REFGUID libid, std::string_view text) {
    return WriteAtomically(scope, TypeDescriptionPath(scope, libid), text);
}

HRESULT RemoveClassRecord(RegistrationScope scope, REFCLSID clsid) {
    return RemoveFile(ClassRecordPath(scope, clsid));
}

HRESULT RemoveTypeDescription(RegistrationScope scope, REFGUID libid) {
    return RemoveFile(TypeDescriptionPath(scope, libid));
}

bool IsTrustedPath(const std::string& path, std::string& why) {
    if (path.empty() || path.front() != '/') {
        why = "'" + path + "' is not an absolute path";
        return false;
    }
    char resolved[PATH_MAX];
    // Links are resolved first, so the checks below look at the real file and its real parents,
    // not at the folders holding a link.
    if (!realpath(path.c_str(), resolved)) {
        why = "'" + path + "': " + SystemText(errno);
        return false;
    }
    const std::string real = resolved;
    struct stat st;
    if (stat(real.c_str(), &st) != 0) {
        why = "'" + real + "': " + SystemText(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "'" + real + "' is not a regular file";
        return false;
    }
    if (!OwnedWell(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        why = "'" + real + "' may be written by other users";
        return false;
    }
    // Every folder above it: whoever may rename an entry there may swap the file.
    std::string folder = real;
    // Climbs one folder at a time: "/opt/x/m.so" gives "/opt/x", "/opt", then "", which is turned
    // into "/" so that the root is checked before the loop ends.
    while (folder.size() > 1) {
        folder.resize(folder.rfind('/'));
        if (folder.empty()) folder = "/";
        if (stat(folder.c_str(), &st) != 0) {
            why = "'" + folder + "': " + SystemText(errno);
            return false;
        }
        // In a sticky folder only the owner of an entry, the owner of the folder or root may
        // rename or delete it, so write permission for others is accepted there. The ownership
        // test still applies.
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!OwnedWell(st) || (othersWrite && !(st.st_mode & S_ISVTX))) {
            why = "folder '" + folder + "' may be written by other users";
            return false;
        }
    }
    return true;
}

}  // namespace KezPlatform
