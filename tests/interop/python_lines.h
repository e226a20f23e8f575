// Runs a Python test peer (under /usr/bin/python3, which sees Debian's packages) over
// lines of input and collects its output lines; hexadecimal helpers for binary lines.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace interop {

inline bool PythonCanImport(const std::string& module) {
    const std::string cmd = "/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string Hex(const uint8_t* data, std::size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += digits[data[i] >> 4], s += digits[data[i] & 15];
    return s;
}
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

inline std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> p;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        p.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return p;
}

// `script` is a path below the source tree; `args` are passed as they stand.
inline std::vector<std::string> RunPythonLines(const std::string& script, const std::string& args,
                                               const std::vector<std::string>& input) {
    char path[] = "/tmp/kez_python_lines_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    {
        std::ofstream in(path);
        for (const auto& line : input) in << line << "\n";
    }
    const std::string cmd =
        std::string("/usr/bin/python3 ") + KEZ_SOURCE_DIR + "/" + script + " " + args + " < " + path;
    std::vector<std::string> lines;
    if (FILE* out = popen(cmd.c_str(), "r")) {
        char buf[65536];
        while (std::fgets(buf, sizeof buf, out)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            lines.push_back(line);
        }
        pclose(out);
    }
    unlink(path);
    return lines;
}

}  // namespace interop
