/*
 * Sets and reads the calling thread's kernel name through pthread, cutting it to fit, because
 * pthread_setname_np rejects a longer name instead of shortening it.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace KezPlatform {

void SetOsThreadName(const char* name) {
    char shortName[kOsThreadNameMax + 1] = {};
    if (name) std::strncpy(shortName, name, kOsThreadNameMax);
    pthread_setname_np(pthread_self(), shortName);
}

std::string GetOsThreadName() {
    char buf[kOsThreadNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace KezPlatform
