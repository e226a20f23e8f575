// The COM-style runtime of the platform library: BSTR, VARIANT and SAFEARRAY, GUID texts, the
// apartment of a thread, registration records (their text, their folders, atomic writes, trust)
// and what activation answers before any module is involved.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com_activation.h"
#include "platform/com_apartment.h"
#include "platform/com_automation.h"
#include "platform/com_registration.h"

namespace {

using KezPlatform::RegistrationScope;

// The class id shared by the tests. In text form the first three fields are printed as numbers and
// the last eight bytes in order, with a dash after the second of them.
constexpr CLSID kClass{0x47DDF46D, 0xD7F4, 0x4885, {0xB8, 0xC4, 0xFD, 0x11, 0x1F, 0xF8, 0xC0, 0xDB}};

// mkdtemp replaces the X characters inside the string itself, so the pattern must be writable. A
// failure gives an empty string, and the caller removes the folder when done.
std::string TempFolder() {
    std::string pattern = "/tmp/kez-com-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "";
}

// A file that cannot be opened gives an empty string, so a search in the result fails instead of
// throwing.
std::string Text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sets an environment variable for the length of a scope.
class EnvScope {
  public:
    // Keeps the name as a pointer, so it must outlive the object; the callers pass literals. A
    // null value unsets the variable.
    EnvScope(const char* name, const char* value) : m_name(name) {
        // Copies the old value before setenv or unsetenv runs, since either may invalidate the
        // pointer from getenv.
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Scopes in one block are undone in reverse order, so nested changes of the same variable
    // unwind correctly.
    ~EnvScope() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

  private:
    const char* m_name;
    std::string m_old;
    // Tells a variable that was unset from one that was set to an empty text, which m_old alone
    // cannot do.
    bool m_had = false;
};

// Checks the layout of a BSTR: a 32-bit byte length in front, UTF-16 text, then a terminator that
// the length does not count.
TEST(ComBstr, AllocationAndLength) {
    BSTR a = SysAllocString(u"h\u00e9llo");
    ASSERT_NE(a, nullptr);
    // The accented letter is a single UTF-16 unit, so the text has 5 units and 10 bytes.
    EXPECT_EQ(SysStringLen(a), 5u);
    EXPECT_EQ(SysStringByteLen(a), 10u);
    std::uint32_t prefix;
    // The prefix lies four bytes before the pointer, and memcpy reads it without relying on
    // alignment or type rules.
    std::memcpy(&prefix, reinterpret_cast<char*>(a) - 4, 4);
    EXPECT_EQ(prefix, 10u) << "byte length right before the text";
    EXPECT_EQ(a[5], 0);
    SysFreeString(a);

    const char16_t inner[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(inner, 3);
    EXPECT_EQ(SysStringLen(b), 3u) << "null characters inside are kept";
    EXPECT_EQ(b[2], u'b');
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);

    // Without a source the text is zero-filled. The loop runs to index 4 inclusive to cover the
    // terminator as well.
    BSTR z = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(z[i], 0);
    SysFreeString(z);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Twice this many bytes cannot be expressed in the 32-bit length prefix, so no allocation is
    // returned.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr) << "too long";
}

// Follows one destination variant through a text, a number and an array, then checks references
// and unknown types. Each variant is initialised first, because copying and clearing act on
// whatever its type field says it holds.
TEST(ComVariant, CopyAndClear) {
    VARIANT text;
    VariantInit(&text);
    EXPECT_EQ(text.vt, VT_EMPTY);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"abc");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, text.bstrVal) << "a deep copy";
    EXPECT_EQ(std::u16string(copy.bstrVal), u"abc");
    // Copying over a variant frees what it held.
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_UI8;
    // Needs more than 32 bits, so a copy that kept only the low half would show.
    number.ullVal = 1ull << 50;
    ASSERT_EQ(VariantCopy(&copy, &number), S_OK);
    EXPECT_EQ(copy.ullVal, 1ull << 50);

    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
    std::int32_t at = 1;
    // The array stores its own copy, so text still owns its string and is cleared separately at
    // the end.
    ASSERT_EQ(SafeArrayPutElement(array, &at, text.bstrVal), S_OK);
    VARIANT list;
    VariantInit(&list);
    list.vt = VT_ARRAY | VT_BSTR;
    list.parray = array;
    ASSERT_EQ(VariantCopy(&copy, &list), S_OK);
    EXPECT_NE(copy.parray, array);
    BSTR got = nullptr;
    // Hands out a fresh copy of the element, which the caller has to free.
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &at, &got), S_OK);
    EXPECT_EQ(std::u16string(got), u"abc");
    SysFreeString(got);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    // Clearing the variant also destroys the array it holds, so array must not be destroyed again.
    EXPECT_EQ(VariantClear(&list), S_OK);

    // A reference owns nothing.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    // Points at the field inside text. Clearing ref must not free that string, which the next
    // check reads.
    ref.pbstrVal = &text.bstrVal;
    EXPECT_EQ(VariantClear(&ref), S_OK);
    EXPECT_EQ(std::u16string(text.bstrVal), u"abc");
    EXPECT_EQ(VariantClear(&text), S_OK);

    VARIANT odd;
    VariantInit(&odd);
    // Not a type the runtime handles. Clearing reports that and leaves the variant alone, since
    // what it might own is unknown.
    odd.vt = 0x77;
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(odd.vt, 0x77) << "left as it was";
    EXPECT_EQ(VariantCopy(&copy, &odd), DISP_E_BADVARTYPE);
    // A reference flag does not make an unusable base type acceptable.
    odd.vt = VT_BYREF | VT_EMPTY;
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
}

TEST(ComSafeArray, BstrVector) {
    SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
    ASSERT_NE(empty, nullptr);
    // Both start at a value that neither bound can have, so a call that wrote nothing would be
    // noticed.
    std::int32_t lo = 7, hi = 7;
    EXPECT_EQ(SafeArrayGetDim(empty), 1u);
    EXPECT_EQ(SafeArrayGetLBound(empty, 1, &lo), S_OK);
    // The upper bound is lower + count - 1, so an empty vector from 0 gives 0 + 0 - 1 = -1.
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, -1) << "zero elements";
    std::int32_t at = 0;
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(empty, &at, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);

    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 3);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    BSTR one = SysAllocString(u"one");
    at = 2;
    // The array copies the text on each put, which is why one can be stored twice and is still
    // freed by the test.
    EXPECT_EQ(SafeArrayPutElement(array, &at, one), S_OK);
    EXPECT_EQ(SafeArrayPutElement(array, &at, one), S_OK) << "replacing frees the old copy";
    SysFreeString(one);
    // Valid indexes are 0 to 2. The list takes the nearest value outside on each side and the two
    // extremes, where index arithmetic could overflow.
    for (std::int32_t bad : {-1, 3, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(SafeArrayPutElement(array, &bad, nullptr), DISP_E_BADINDEX) << bad;
        EXPECT_EQ(SafeArrayGetElement(array, &bad, &out), DISP_E_BADINDEX) << bad;
    }
    at = 0;
    EXPECT_EQ(SafeArrayGetElement(array, &at, &out), S_OK);
    EXPECT_EQ(out, nullptr) << "elements start out null";
    // Dimensions are numbered from 1 and a vector has one, so 2 is out of range.
    EXPECT_EQ(SafeArrayGetLBound(array, 2, &lo), DISP_E_BADINDEX);
    SAFEARRAY* copy = nullptr;
    // The copy holds its own strings, so it is destroyed separately from the source.
    EXPECT_EQ(SafeArrayCopy(array, &copy), S_OK);
    at = 2;
    EXPECT_EQ(SafeArrayGetElement(copy, &at, &out), S_OK);
    EXPECT_EQ(std::u16string(out), u"one");
    SysFreeString(out);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    // The lock count is set by hand. A refused destroy must leave the array intact, since the same
    // pointer is destroyed again once the count is back to 0.
    array->cLocks = 1;
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    array->cLocks = 0;
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    SAFEARRAY* shifted = SafeArrayCreateVector(VT_BSTR, 5, 2);
    EXPECT_EQ(SafeArrayGetLBound(shifted, 1, &lo), S_OK);
    // With lower bound 5 and two elements this is 5 + 2 - 1 = 6.
    EXPECT_EQ(SafeArrayGetUBound(shifted, 1, &hi), S_OK);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 6);
    SafeArrayDestroy(shifted);

    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 1), nullptr) << "texts only";
    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 0xFFFFFFFFu), nullptr);
}

TEST(ComGuid, TextForms) {
    EXPECT_EQ(GuidToText(kClass), "{47DDF46D-D7F4-4885-B8C4-FD111FF8C0DB}");
    // The second argument selects lower case, the form that also appears in record file names.
    EXPECT_EQ(GuidToText(kClass, true), "{47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}");
    GUID g{};
    // Reading accepts both cases, even mixed in one text.
    EXPECT_TRUE(GuidFromText("{47ddf46d-D7F4-4885-b8c4-FD111FF8C0DB}", g));
    EXPECT_TRUE(g == kClass);
    // Each text breaks one rule: empty, no braces, a digit short, a digit too many, a wrong
    // separator, a digit outside hexadecimal, and round brackets.
    for (const char* bad :
         {"", "47DDF46D-D7F4-4885-B8C4-FD111FF8C0DB", "{47DDF46D-D7F4-4885-B8C4-FD111FF8C0D}",
          "{47DDF46D-D7F4-4885-B8C4-FD111FF8C0DBX}", "{47DDF46DXD7F4-4885-B8C4-FD111FF8C0DB}",
          "{47DDF46D-D7F4-4885-B8C4-FD111FF8C0DG}", "(47DDF46D-D7F4-4885-B8C4-FD111FF8C0DB)"})
        EXPECT_FALSE(GuidFromText(bad, g)) << bad;
}

TEST(ComApartment, EnterNestAndLeave) {
    // Runs on a fresh thread because apartment state belongs to a thread; the thread of the test
    // runner stays outside any apartment.
    std::thread([] {
        EXPECT_EQ(KezPlatform::ApartmentQueue(), nullptr);
        EXPECT_EQ(CoInitializeEx(nullptr, 0), E_INVALIDARG) << "no multithreaded apartment";
        // The first parameter is reserved and must be null, so any address is refused.
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        auto queue = KezPlatform::ApartmentQueue();
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue, KezPlatform::HostEventQueue::CurrentIfAny()) << "the thread's own queue";
        EXPECT_TRUE(queue->IsOwnerThread());
        // A timeout of 0 makes poll return at once, and a result of 0 means the queue's descriptor
        // is not readable.
        pollfd p{queue->Fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing due";
        // S_FALSE still counts as an entry and needs its own CoUninitialize; the queue goes away
        // with the last one.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        EXPECT_EQ(KezPlatform::ApartmentQueue(), queue) << "still inside the outer level";
        CoUninitialize();
        EXPECT_EQ(KezPlatform::ApartmentQueue(), nullptr);
        CoUninitialize();  // one too many does nothing
        // Each thread has an apartment of its own.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // Holds the inner thread's queue after that thread has ended, so the comparison below is
        // between two live objects.
        std::shared_ptr<KezPlatform::HostEventQueue> other;
        std::thread([&] {
            EXPECT_EQ(KezPlatform::ApartmentQueue(), nullptr);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            other = KezPlatform::ApartmentQueue();
            CoUninitialize();
        }).join();
        EXPECT_NE(other, KezPlatform::ApartmentQueue());
        CoUninitialize();
    }).join();
}

// Formats a record, parses it back and compares the fields, then goes through texts that must be
// refused, each with its reason.
TEST(ComRecords, TextRoundTripAndMalformedRecords) {
    KezPlatform::ClassRecord r;
    r.clsid = kClass;
    r.name = "DeridAdedED class";
    r.programmable = true;
    r.inprocServer = "/opt/kez/lib/libKezDeridAdedED.so";
    r.threadingModel = "Apartment";
    r.typeLib = "{687ACFC5-13A8-443E-A37C-04A7CC491EDE}";
    r.version = "1.0";
    std::string text;
    ASSERT_TRUE(KezPlatform::FormatClassRecord(r, text));
    KezPlatform::ClassRecord back;
    std::string why;
    ASSERT_TRUE(KezPlatform::ParseClassRecord(text, back, why)) << why;
    EXPECT_TRUE(back.clsid == r.clsid);
    EXPECT_EQ(back.name, r.name);
    EXPECT_TRUE(back.programmable);
    EXPECT_EQ(back.inprocServer, r.inprocServer);
    EXPECT_EQ(back.threadingModel, r.threadingModel);
    EXPECT_EQ(back.typeLib, r.typeLib);
    EXPECT_EQ(back.version, r.version);

    KezPlatform::ClassRecord injected = r;
    // A record is made of lines, so a newline inside a value would end it and start a second key.
    injected.inprocServer = "/a.so\nInprocServer32=/evil.so";
    EXPECT_FALSE(KezPlatform::FormatClassRecord(injected, text)) << "a value cannot add a line";

    // Ends with a newline so that the cases can append further lines. The id is in lower case,
    // which the parser has to accept.
    const std::string clsid = "CLSID={47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}\n";
    struct Bad {
        std::string text;
        // Only a fragment that must occur in the reason, so the full wording may change.
        const char* why;
    };
    const Bad bad[] = {
        {"", "no CLSID"},
        {"InprocServer32=/a.so\n", "no CLSID"},
        {clsid, "no InprocServer32"},
        {clsid + "InprocServer32=\n", "no InprocServer32"},
        {"CLSID=47ddf46d\nInprocServer32=/a.so\n", "braced GUID"},
        {clsid + "InprocServer32=/a.so\nInprocServer32=/b.so\n", "twice"},
        {clsid + "InprocServer32=/a\x01.so\n", "control character"},
        {clsid + "just words\n", "key=value"},
        {clsid + "=value\n", "key=value"},
    };
    for (const Bad& b : bad) {
        // Emptied each time, so a reason left by the previous case cannot satisfy the search.
        why.clear();
        EXPECT_FALSE(KezPlatform::ParseClassRecord(b.text, back, why)) << b.text;
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
    // Comments, blank lines, CRLF and keys of later writers are passed over.
    ASSERT_TRUE(KezPlatform::ParseClassRecord("# c\r\n\r\n" + clsid + "Later=1\r\nInprocServer32=/a.so\r\n",
                                              back, why))
        << why;
    // Also proves that the carriage return was taken off the end of the value.
    EXPECT_EQ(back.inprocServer, "/a.so");
}

TEST(ComRecords, FoldersFromSettings) {
    const std::string root = TempFolder();
    {
        // The inner blocks end the EnvScope objects early, so the second set of values does not
        // mix with the first.
        EnvScope data("XDG_DATA_HOME", (root + "/d").c_str());
        EnvScope machine("KEZ_COM_MACHINE_DIR", (root + "/m").c_str());
        // The user setting names a general data folder and gets kez-com appended, while the
        // machine setting is used as it stands.
        EXPECT_EQ(KezPlatform::RecordFolder(RegistrationScope::kUser), root + "/d/kez-com");
        EXPECT_EQ(KezPlatform::RecordFolder(RegistrationScope::kMachine), root + "/m");
        EXPECT_EQ(KezPlatform::ClassRecordPath(RegistrationScope::kUser, kClass),
                  root + "/d/kez-com/{47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}.class");
    }
    {
        // Relative settings are ignored.
        EnvScope data("XDG_DATA_HOME", "relative/data");
        EnvScope machine("KEZ_COM_MACHINE_DIR", "relative");
        EnvScope home("HOME", (root + "/home").c_str());
        // With a relative XDG_DATA_HOME the folder falls back to .local/share below HOME. HOME is
        // set too, so the result does not depend on the account running the test.
        EXPECT_EQ(KezPlatform::RecordFolder(RegistrationScope::kUser), root + "/home/.local/share/kez-com");
        EXPECT_EQ(KezPlatform::RecordFolder(RegistrationScope::kMachine), "/usr/local/share/kez-com");
    }
    std::filesystem::remove_all(root);
}

TEST(ComRecords, WriteAtomicallyAndRemove) {
    const std::string root = TempFolder();
    // Neither new nor data exists yet, so writing the record has to create the whole chain of
    // folders.
    EnvScope data("XDG_DATA_HOME", (root + "/new/data").c_str());
    KezPlatform::ClassRecord r;
    r.clsid = kClass;
    r.inprocServer = "/x.so";
    ASSERT_EQ(KezPlatform::WriteClassRecord(RegistrationScope::kUser, r), S_OK)
        << KezPlatform::LastComErrorText();
    const std::string path = KezPlatform::ClassRecordPath(RegistrationScope::kUser, kClass);
    EXPECT_NE(Text(path).find("InprocServer32=/x.so\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((root + "/new/data/kez-com").c_str(), &st), 0);
    // The mask keeps only the permission bits, since st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a user's folders are the user's alone";
    r.inprocServer = "/y.so";
    // The path depends only on scope and class id, so a second write replaces the first record.
    ASSERT_EQ(KezPlatform::WriteClassRecord(RegistrationScope::kUser, r), S_OK);
    EXPECT_NE(Text(path).find("InprocServer32=/y.so\n"), std::string::npos) << "replaced whole";
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + "/new/data/kez-com")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file left behind";
    // Removing is repeatable: a record that no longer exists still gives S_OK, as the second call
    // shows.
    EXPECT_EQ(KezPlatform::RemoveClassRecord(RegistrationScope::kUser, kClass), S_OK);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(KezPlatform::RemoveClassRecord(RegistrationScope::kUser, kClass), S_OK) << "already gone";

    // A newline in the name makes the record impossible to format, which is reported as
    // E_INVALIDARG.
    r.name = "bad\nname";
    EXPECT_EQ(KezPlatform::WriteClassRecord(RegistrationScope::kUser, r), E_INVALIDARG);
    {
        // A file in the folder's place.
        EnvScope blocked("XDG_DATA_HOME", (root + "/file").c_str());
        // A plain file now stands where the data folder should be, so the record folder cannot be
        // created below it. The error text has to name that path.
        std::ofstream(root + "/file") << "x";
        r.name = "ok";
        EXPECT_TRUE(FAILED(KezPlatform::WriteClassRecord(RegistrationScope::kUser, r)));
        EXPECT_NE(KezPlatform::LastComErrorText().find(root + "/file"), std::string::npos);
    }
    std::filesystem::remove_all(root);
}

// Builds small folder trees with chosen permissions and checks which paths are accepted, and the
// reason given for the others.
TEST(ComRecords, TrustedPaths) {
    const std::string root = TempFolder();
    std::filesystem::create_directories(root + "/ok");
    std::filesystem::create_directories(root + "/open");
    std::filesystem::create_directories(root + "/sticky/inner");
    // Set by chmod because the mode given at creation is reduced by the process umask.
    chmod((root + "/open").c_str(), 0777);
    // The leading 1 is the sticky bit: others may add files here but not rename or remove those
    // they do not own. Such a folder is accepted, while the plain 0777 one is not.
    chmod((root + "/sticky").c_str(), 01777);
    for (const char* f : {"/ok/m.so", "/ok/group.so", "/open/m.so", "/sticky/inner/m.so", "/sticky/m.so"})
        std::ofstream(root + f) << "x";
    chmod((root + "/ok/m.so").c_str(), 0755);
    // Differs from the accepted file beside it by the group write bit, which is enough to be
    // refused.
    chmod((root + "/ok/group.so").c_str(), 0664);
    std::filesystem::create_symlink(root + "/ok/m.so", root + "/link.so");
    struct Case {
        std::string path;
        bool trusted;
        const char* why;
    };
    const Case cases[] = {
        {root + "/ok/m.so", true, ""},
        {root + "/link.so", true, ""},  // judged where it leads
        {root + "/sticky/inner/m.so", true, ""},
        {root + "/sticky/m.so", true, ""},
        {root + "/ok/group.so", false, "may be written by other users"},
        {root + "/open/m.so", false, "folder"},
        {"relative/m.so", false, "not an absolute path"},
        {root + "/ok/none.so", false, "none.so"},
        {root + "/ok", false, "not a regular file"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(KezPlatform::IsTrustedPath(c.path, why), c.trusted) << c.path << ": " << why;
        if (!c.trusted) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    std::filesystem::remove_all(root);
}

TEST(ComActivation, BeforeAnyModule) {
    const std::string root = TempFolder();
    EnvScope data("XDG_DATA_HOME", (root + "/d").c_str());
    EnvScope machine("KEZ_COM_MACHINE_DIR", (root + "/m").c_str());
    // Starts non-null so that the check below can see a failed call set it to null.
    void* p = reinterpret_cast<void*>(1);
    // This thread has not entered an apartment here, yet the answer is E_POINTER: a missing result
    // pointer is reported ahead of the missing apartment.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
    std::thread([&] {
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // Both record folders lie under the fresh temporary root, so records installed on the
        // machine cannot influence the answer.
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                  REGDB_E_CLASSNOTREG);
        EXPECT_NE(
            KezPlatform::LastComErrorText().find("{47DDF46D-D7F4-4885-B8C4-FD111FF8C0DB} is not registered"),
            std::string::npos)
            << KezPlatform::LastComErrorText();
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, 0x4 /* a local server */, IID_IUnknown, &p),
                  REGDB_E_CLASSNOTREG);
        // A record too long to be one.
        std::filesystem::create_directories(root + "/d/kez-com");
        const std::string path = KezPlatform::ClassRecordPath(RegistrationScope::kUser, kClass);
        std::ofstream(path) << std::string(100000, '#');
        // Fixes the file mode, so that the record's length and not its permissions decides the
        // result.
        chmod(path.c_str(), 0644);
        // Differs from the earlier answer: a record exists for the class but cannot be used, which
        // is not the same as being unregistered.
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                  REGDB_E_INVALIDVALUE);
        CoUninitialize();
    }).join();
    IUnknown* running = nullptr;
    // No object has been registered as running for this class, so there is none to return.
    EXPECT_EQ(GetActiveObject(kClass, nullptr, &running), MK_E_UNAVAILABLE);
    std::filesystem::remove_all(root);
}

}  // namespace
