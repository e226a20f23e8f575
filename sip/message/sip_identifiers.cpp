#include "sip/message/sip_identifiers.h"

#include <cstdio>
#include <iterator>
#include <mutex>
#include <random>

#include "runtime/kez_random.h"
#include "runtime/kez_string.h"
#include "runtime/plain_text.h"
#include "runtime/secure_random.h"
#include "runtime/system_info.h"

namespace {

using u64 = unsigned long long;

std::mutex g_counterLock;
int64_t g_counter = -1;

uint64_t DrawStart() {
    return uint64_t{RandomUInt31SIP()} * RandomUInt31SIP();
}

// Takes one counter value (drawing the start first when there is none yet).
int64_t TakeLocked() {
    if (g_counter == -1) g_counter = static_cast<int64_t>(DrawStart());
    const int64_t x = g_counter;
    g_counter = static_cast<int64_t>(static_cast<uint64_t>(x) + 1);
    return x;
}

int64_t TakeOne() {
    std::lock_guard<std::mutex> lock(g_counterLock);
    return TakeLocked();
}

// Two values in a row; the second is drawn anew rather than being the "no start" mark.
void TakeTwo(int64_t& x, int64_t& y) {
    std::lock_guard<std::mutex> lock(g_counterLock);
    x = TakeLocked();
    if (g_counter == -1) g_counter = static_cast<int64_t>(DrawStart());
    y = TakeLocked();
}

void Assign(CSysStringA& out, const char* text, int length) {
    if (length <= 0)
        out.Empty();
    else
        out.AssignText(text);
}

}  // namespace

uint32_t RandomUInt31SIP() {
    // Secure bytes are fetched in batches: one generator call per draw would cost more
    // than the rest of an identifier.
    thread_local uint32_t pool[64];
    thread_local size_t left = 0;
    if (left == 0) {
        if (!SecureRandomBytes(pool, sizeof pool)) {
            // The secure generator does not fail in practice; the counter still keeps
            // every identifier unique should it ever do.
            std::random_device device;
            return device() & 0x7FFFFFFFu;
        }
        left = std::size(pool);
    }
    const uint32_t v = pool[--left];
    pool[left] = 0;  // a used number does not stay behind in memory
    return v & 0x7FFFFFFFu;
}

uint64_t TickCountSIP() {
    return GetTickCountMs();
}

int64_t GetUnixTimeSIP() {
    return GetUnixTime();
}

int64_t GetIdentifierCounterSIP() {
    std::lock_guard<std::mutex> lock(g_counterLock);
    return g_counter;
}

void SetIdentifierCounterSIP(int64_t value) {
    std::lock_guard<std::mutex> lock(g_counterLock);
    g_counter = value;
}

void NewBranchSIP(CSysStringA& out) {
    const u64 r = RandomUInt31SIP();
    const u64 t = TickCountSIP();
    const auto x = static_cast<u64>(TakeOne());
    char text[2048];
    Assign(out, text, std::snprintf(text, sizeof text, "%s%llx%llx%llx", kBranchCookieSIP, x, t, r));
}

void NewResponseTagSIP(CSysStringA& out) {
    const u64 a = RandomUInt31SIP();
    const auto x = static_cast<u64>(TakeOne());
    const u64 b = RandomUInt31SIP();
    const u64 c = RandomUInt31SIP();
    char text[512];
    Assign(out, text, std::snprintf(text, sizeof text, "%llx%llx", c * b, a * x));
}

void NewRequestTagSIP(CSysStringA& out) {
    int64_t x, y;
    TakeTwo(x, y);
    const u64 r = RandomUInt31SIP();
    char text[2048];
    Assign(out, text,
           std::snprintf(text, sizeof text, "%llx%llx", static_cast<u64>(y) * r, static_cast<u64>(x)));
}

void NewCallIdSIP(CSysStringA& out) {
    char guid[kGuidTextLength + 1];
    char text[2048];
    if (MakeGuidText(guid, sizeof guid)) {
        const u64 r = RandomUInt31SIP();
        const u64 t = TickCountSIP();
        const auto x = static_cast<u64>(TakeOne());
        Assign(out, text, std::snprintf(text, sizeof text, "%llx%llx@%s", x, r * t, guid));
        return;
    }
    const u64 a = RandomUInt31SIP();
    const auto x1 = static_cast<u64>(TakeOne());
    const auto u = static_cast<u64>(GetUnixTimeSIP());
    const u64 b = RandomUInt31SIP();
    const u64 t = TickCountSIP();
    const u64 c = RandomUInt31SIP();
    const u64 d = RandomUInt31SIP();
    int64_t x2, y2;
    TakeTwo(x2, y2);
    const u64 e = RandomUInt31SIP();
    Assign(out, text,
           std::snprintf(text, sizeof text, "%llx%llx%llx%llx@%llx%llx", e * static_cast<u64>(y2),
                         d * static_cast<u64>(x2), c * t, b, u, a * x1));
}

void AddTagSIP(const char* header, const char* tag, CSysStringA& out) {
    const char* text = header ? header : "";
    if (TextContainsNoCase(text, ";tag=")) {
        out.AssignText(text);
        return;
    }
    CSysStringA fresh;
    if (!tag || !*tag) {
        NewRequestTagSIP(fresh);
        tag = fresh.GetText();
    }
    char result[2048];
    // A longer result is cut to fit, as every identifier buffer here is.
    Assign(out, result, std::snprintf(result, sizeof result, "%s;tag=%s", text, tag));
}

void AddNewTagSIP(const char* header, CSysStringA& out) {
    AddTagSIP(header, nullptr, out);
}
