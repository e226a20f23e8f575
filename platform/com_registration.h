#pragma once
// Registration records: what the system registry holds for an in-process class, kept as one
// file per class. Per user under $XDG_DATA_HOME/kez-com/ (~/.local/share/kez-com/ when that is
// not set), per machine under /usr/local/share/kez-com/, which the setting KEZ_COM_MACHINE_DIR
// (an absolute folder) moves. A class's record is "<clsid>.class", its type library's
// description "<libid>.typelib" beside it.
//
// Files are written to a temporary file in the same folder and renamed into place, so a reader
// sees the old record or the new one, never a part.

#include <string>
#include <string_view>

#include "platform/com_types.h"

namespace KezPlatform {

enum class RegistrationScope { kMachine, kUser };

// The folder of a scope; empty when it cannot be found (no home folder).
std::string RecordFolder(RegistrationScope scope);
std::string ClassRecordPath(RegistrationScope scope, REFCLSID clsid);
std::string TypeDescriptionPath(RegistrationScope scope, REFGUID libid);

// The values a class registration holds.
struct ClassRecord {
    CLSID clsid{};
    std::string name;            // the class key's default value
    bool programmable = false;   // the class may be driven by automation
    std::string inprocServer;    // absolute path of the module
    std::string threadingModel;  // "Apartment"
    std::string typeLib;         // braced LIBID
    std::string version;         // "1.0"
};

// The record's text; false (nothing written) when a value holds a control character, which
// would end its line.
bool FormatClassRecord(const ClassRecord& record, std::string& text);
// Reads a record's text. `why` says what is wrong when it is refused.
bool ParseClassRecord(std::string_view text, ClassRecord& out, std::string& why);

HRESULT WriteClassRecord(RegistrationScope scope, const ClassRecord& record);
HRESULT WriteTypeDescription(RegistrationScope scope, REFGUID libid, std::string_view text);
// S_OK when the file is gone, also when it was never there.
HRESULT RemoveClassRecord(RegistrationScope scope, REFCLSID clsid);
HRESULT RemoveTypeDescription(RegistrationScope scope, REFGUID libid);

// Whether code or records may be taken from `path`: an absolute path whose file (after links
// are resolved), and every folder above it, is owned by root or by the effective user and
// writable by no one else (a folder with the sticky bit may be, like /tmp). `why` says which
// part failed.
bool IsTrustedPath(const std::string& path, std::string& why);

// The calling thread's text of the last failure of registration or activation ("" after a
// success), for messages that an HRESULT alone cannot carry (a loader's error text above all).
std::string LastComErrorText();
void SetLastComErrorText(std::string text);

}  // namespace KezPlatform
