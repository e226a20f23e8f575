// Text from the network and from the AI service: UTF-8 <-> UTF-16 conversion and the
// string edits that work on such texts must never overrun, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "runtime/utf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);

    // UTF-8 to UTF-16: the measured count is what is written, and valid text goes back
    // to the same bytes.
    std::ptrdiff_t units = Utf8ToUtf16(bytes, size);
    if (units >= 0) {
        std::vector<char16_t> wide(static_cast<std::size_t>(units) + 1);
        if (Utf8ToUtf16(bytes, size, wide.data()) != units) std::abort();
        std::ptrdiff_t back = Utf16ToUtf8(wide.data(), static_cast<std::size_t>(units));
        if (back != static_cast<std::ptrdiff_t>(size)) std::abort();
        std::string narrow(static_cast<std::size_t>(back), '\0');
        Utf16ToUtf8(wide.data(), static_cast<std::size_t>(units), narrow.data());
        if (std::memcmp(narrow.data(), bytes, size) != 0) std::abort();
    }

    // The same bytes read as UTF-16 units.
    std::vector<char16_t> asWide(size / 2 + 1, 0);
    if (size / 2) std::memcpy(asWide.data(), data, size / 2 * 2);
    CSysStringW w;
    w.SetFromUTF8(bytes, static_cast<int>(size));
    CSysStringA fromWide(asWide.data());
    CSysStringW copy(asWide.data());
    char* utf8 = nullptr;
    std::size_t utf8Bytes = 0;
    if (copy.ToUTF8(utf8, utf8Bytes, true)) {
        if (utf8Bytes != static_cast<std::size_t>(fromWide.GetLength())) std::abort();
        std::free(utf8);
    }

    // String edits driven by the input: the first bytes pick the arguments.
    if (size < 4) return 0;
    std::string text(bytes + 4, size - 4);
    CSysStringA s(text.c_str());
    char a[3] = {bytes[0], bytes[1], 0};
    char b[2] = {bytes[2], 0};
    int start = static_cast<std::int8_t>(bytes[3]);
    s.Find(a, start);
    s.FindNoCase(a, start);
    s.Mid(start, bytes[1]).GetLength();
    CSysStringA t(s);
    t.Replace(a, b);
    t.Replace(b, a);
    t.TrimLeft(a);
    t.TrimRight(b);
    t.Trim();
    t.Delete(start, bytes[2]);
    CSysStringList list;
    CSysStringList::SplitText(s.GetText(), bytes[0], list);
    return 0;
}
