// Digit texts come from the host and from SIP INFO bodies: any text must give a clear
// yes or no, and a yes only with an RFC 2833 event code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/dtmf_digit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int32_t code = -1;
    if (ParseDigitDTMF(text.c_str(), code)) {
        if (code < 0 || code > 16) std::abort();
    } else if (code != -1) {
        std::abort();  // a refused text must leave the code alone
    }
    return 0;
}
