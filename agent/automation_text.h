#pragma once
// Texts at the automation boundary. Narrow texts are UTF-8, automation texts UTF-16. A BSTR
// argument ends at its first null character, and a null BSTR reads as the empty text.
// Conversions never fail on content: an unpaired surrogate, and each maximal ill-formed UTF-8
// sequence, becomes one U+FFFD (what the code page gives for a character it cannot hold).

#include <cstddef>
#include <string>

#include "platform/com_types.h"

namespace KezAutomation {

// Units of `text` before its first null character (0 for null).
std::size_t TextUnits(const OLECHAR* text);

// Appends the UTF-8 form of `count` units of UTF-16.
void AppendUtf8(const OLECHAR* text, std::size_t count, std::string& out);

// New BSTRs, owned by the caller; null only when out of memory.
BSTR BstrFromUtf8(const char* text, std::size_t length);
BSTR BstrFromUtf8(const char* text);
// A copy of the text as it is, up to its first null character.
BSTR BstrFromUtf16(const char16_t* text);
// The text passed through UTF-8 and back: unpaired surrogates become U+FFFD.
BSTR BstrFromUtf16ViaUtf8(const char16_t* text);

// A BSTR argument as the facade takes it: UTF-8, alive until the end of the call that made it.
class NarrowText {
  public:
    explicit NarrowText(BSTR text) { AppendUtf8(text, TextUnits(text), m_text); }
    operator const char*() const { return m_text.c_str(); }

  private:
    std::string m_text;
};

}  // namespace KezAutomation
