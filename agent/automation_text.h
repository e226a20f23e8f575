#pragma once
// Texts at the automation boundary. Narrow texts are UTF-8, automation texts UTF-16. A BSTR
// argument ends at its first null character, and a null BSTR reads as the empty text.
// Conversions never fail on content: an unpaired surrogate, and each maximal ill-formed UTF-8
// sequence, becomes one U+FFFD (what the code page gives for a character it cannot hold).

#include <cstddef>
#include <memory>
#include <string>

#include "platform/com_types.h"

namespace KezAutomation {

// Units of `text` before its first null character (0 for null).
std::size_t TextUnits(const OLECHAR* text);

// Writes the UTF-8 form of `count` units of UTF-16 to `out`, which has room for 3 bytes per
// unit; returns the bytes written.
std::size_t EncodeUtf8(const OLECHAR* text, std::size_t count, char* out);

// New BSTRs, owned by the caller; null only when out of memory.
BSTR BstrFromUtf8(const char* text, std::size_t length);
BSTR BstrFromUtf8(const char* text);
// A copy of the text as it is, up to its first null character.
BSTR BstrFromUtf16(const char16_t* text);
// The text passed through UTF-8 and back: unpaired surrogates become U+FFFD.
BSTR BstrFromUtf16ViaUtf8(const char16_t* text);

// A BSTR argument as the facade takes it: UTF-8, alive until the end of the call that made it.
// Short texts, the usual ones, need no allocation.
class NarrowText {
  public:
    explicit NarrowText(BSTR text) {
        const std::size_t units = TextUnits(text);
        if (3 * units + 1 > sizeof m_inline) {
            m_heap = std::make_unique<char[]>(3 * units + 1);  // bad_alloc reaches the method's guard
            m_data = m_heap.get();
        }
        m_data[EncodeUtf8(text, units, m_data)] = 0;
    }
    NarrowText(const NarrowText&) = delete;
    NarrowText& operator=(const NarrowText&) = delete;
    operator const char*() const { return m_data; }

  private:
    char m_inline[192];
    char* m_data = m_inline;
    std::unique_ptr<char[]> m_heap;
};

}  // namespace KezAutomation
