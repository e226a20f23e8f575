// The RFC 4475 torture messages from the shared fixtures. A test that reads them fails when
// they are missing: a skip would pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace torture {

// shared/ lies beside the clone; a worktree sits one folder deeper than the clone.
inline std::filesystem::path Dir() {
    for (const char* root : {KEZ_SOURCE_DIR "/..", KEZ_SOURCE_DIR "/../.."}) {
        const std::filesystem::path dir = std::filesystem::path(root) / "shared/fixtures/sip-torture";
        if (std::filesystem::is_directory(dir)) return dir;
    }
    return {};
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every message of the set as (file name, bytes), in name order; a test failure and an
// empty list when the set is not there.
inline std::vector<std::pair<std::string, std::string>> Messages() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::filesystem::path dir = Dir();
    if (dir.empty()) {
        ADD_FAILURE() << "the RFC 4475 torture messages are missing: shared/fixtures/sip-torture was looked "
                         "for beside " KEZ_SOURCE_DIR " and one folder above it";
        return out;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".dat")
            out.emplace_back(e.path().filename().string(), ReadFile(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace torture
