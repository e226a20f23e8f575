#pragma once
// What the SIP core's sipp figures share: a sipp run at a rate, a capture of loopback by
// dumpcap, and the response times read from a capture by tshark. Response times come
// from the packets' capture timestamps (microseconds), not from sipp's own clock, which
// counts whole milliseconds.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/interop/child_process.h"

namespace kezbench {

struct SippRun {
    bool ok = false;
    double perSecond = 0;
};

// sipp toward `target` ("ip:port") with `calls` calls at `rate` per second; the extra
// arguments name the scenario and anything else. The figure counts from sipp's start to
// its end, so both sides of a comparison carry the same start-up cost.
inline SippRun RunSipp(const std::filesystem::path& dir, const std::string& target, int rate, int calls,
                       const std::vector<std::string>& extra, const char* outName = "sipp.out",
                       int waitMs = 120000) {
    std::vector<std::string> argv = {"sipp",     target,
                                     "-t",       "u1",
                                     "-i",       "127.0.0.1",
                                     "-p",       std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM)),
                                     "-r",       std::to_string(rate),
                                     "-m",       std::to_string(calls),
                                     "-nostdin", "-timeout",
                                     "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto start = std::chrono::steady_clock::now();
    interop::ChildProcess sipp(argv, (dir / outName).string());
    int status = -1;
    SippRun run;
    if (!sipp.WaitExit(waitMs, &status)) return run;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.perSecond = calls / took;
    return run;
}

// dumpcap on loopback with a capture filter, from construction to Stop; `snap` bytes of
// each packet (RTP's headers need few, a SIP message all).
class LoopbackCapture {
  public:
    LoopbackCapture(const std::filesystem::path& file, const std::string& filter, int snap = 65535)
        : file_(file.string()),
          dumpcap_({"dumpcap", "-q", "-i", "lo", "-B", "64", "-s", std::to_string(snap), "-f", filter, "-w",
                    file_},
                   file_ + ".out") {
        // dumpcap says "File: ..." once it captures.
        for (int i = 0; i < 250 && dumpcap_.Running(); ++i) {
            if (dumpcap_.Output().find("File:") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~LoopbackCapture() { Stop(); }
    // Ends the capture; what dumpcap said (its count of packets dropped included).
    std::string Stop() {
        if (dumpcap_.Running()) {
            dumpcap_.Signal(SIGINT);
            if (!dumpcap_.WaitExit(10000)) dumpcap_.Kill();
        }
        return dumpcap_.Output();
    }
    const std::string& File() const { return file_; }

  private:
    std::string file_;
    interop::ChildProcess dumpcap_;
};

// tshark's fields of every packet it dissects as `filter`, tab-separated, one row a packet.
inline std::vector<std::vector<std::string>> TsharkRows(const std::string& pcap,
                                                        const std::vector<std::string>& options,
                                                        const std::vector<std::string>& fields,
                                                        const std::string& out) {
    std::vector<std::string> argv = {"tshark", "-n", "-r", pcap};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-T", "fields", "-E", "separator=/t", "-E", "occurrence=f"});
    for (const std::string& f : fields) argv.insert(argv.end(), {"-e", f});
    std::vector<std::vector<std::string>> rows;
    {
        interop::ChildProcess tshark(argv, out);
        if (!tshark.WaitExit(120000)) return rows;
    }
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::stringstream s(line);
        std::string cell;
        while (std::getline(s, cell, '\t')) row.push_back(cell);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Microseconds from the first copy of each request to its first final response, by the
// request's CSeq number and the response's status ("2:200": the credentialed REGISTER's
// 200). Retransmissions of either count from the first copy.
// tshark finds SIP on any port by its heuristics.
inline std::map<std::string, std::vector<double>> ResponseTimes(const std::string& pcap,
                                                                const std::string& out) {
    const auto rows =
        TsharkRows(pcap, {"-Y", "sip"},
                   {"frame.time_epoch", "sip.Call-ID", "sip.CSeq.seq", "sip.Method", "sip.Status-Code"}, out);
    std::map<std::string, double> asked;
    std::map<std::string, bool> answered;
    std::map<std::string, std::vector<double>> times;
    for (const auto& row : rows) {
        if (row.size() < 4) continue;
        const double at = std::atof(row[0].c_str());
        const std::string key = row[1] + "/" + row[2];
        const std::string status = row.size() > 4 ? row[4] : "";
        if (!row[3].empty() && status.empty()) {
            asked.emplace(key, at);
        } else if (std::atoi(status.c_str()) >= 200 && asked.count(key) && !answered[key]) {
            answered[key] = true;
            times[row[2] + ":" + status].push_back((at - asked[key]) * 1e6);
        }
    }
    return times;
}

inline double PercentileOf(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// "name_p50: 210 us  (ref_p50: 180 us, ratio 1.17)" and the same for p99 and the count.
inline void PrintTimesBeside(const char* name, const std::vector<double>& ours, const char* refName,
                             const std::vector<double>& theirs) {
    for (double q : {0.50, 0.99}) {
        const double a = PercentileOf(ours, q), b = PercentileOf(theirs, q);
        std::printf("%s_p%02d: %.0f us  (%s_p%02d: %.0f us, ratio %.2f; %zu and %zu samples)\n", name,
                    static_cast<int>(q * 100), a, refName, static_cast<int>(q * 100), b, b > 0 ? a / b : 0.0,
                    ours.size(), theirs.size());
    }
}

}  // namespace kezbench
