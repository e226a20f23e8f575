// The configuration the interop tests give baresip: a UDP listener on loopback, a sine tone
// as the microphone, no sound device, and the codecs and SRTP modules Debian ships.
#pragma once

#include <string>

namespace interop {

inline std::string BaresipConfig(int sipPort) {
    return "sip_listen 127.0.0.1:" + std::to_string(sipPort) +
           "\nsip_transports udp\naudio_player aufile,/dev/null\naudio_source ausine,440\n"
           "audio_alert aufile,/dev/null\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\n"
           "module g722.so\nmodule opus.so\nmodule gsm.so\nmodule srtp.so\nmodule ausine.so\n"
           "module aufile.so\nmodule menu.so\nmodule_app account.so\n";
}

}  // namespace interop
