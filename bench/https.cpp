// The HTTPS client's request path beside libcurl's easy interface called directly, in the
// same run and against the same loopback responder (the project's TLS server context, a
// fixed 201 with a Location and a short body):
// - latency of one request at a time (p50, p95): ours from Open on the opening thread to
//   the body event on that thread, through the HTTPS thread and back; the reference from
//   curl_easy_perform's call to its return on one thread, with the same options, headers
//   and body;
// - requests per second with several in flight: ours from one opening thread through the
//   one HTTPS thread; the reference with one thread and one easy handle per request in
//   flight (more threads than ours, which the line says).
// Both keep their connections alive between requests. Beside them, what a round trip
// between two threads costs on this machine, the part of our latency the reference does
// not have.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/dispatcher_test_util.h"
#include "tests/webrtc/https_responder.h"
#include "webrtc/html_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace KezSystemWebRTC;

constexpr const char* kUserAgent = "OpenAI SDP Sender/2.0";
constexpr const char* kAuthorization = "Authorization: Bearer sk-bench";
constexpr const char* kContentType = "Content-Type: application/json";
constexpr const char16_t* kBody =
    u"{\"query\":\"holiday allowance for part-time staff\",\"max_num_results\":5}";
constexpr const char* kBodyUtf8 =
    "{\"query\":\"holiday allowance for part-time staff\",\"max_num_results\":5}";

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void Print(const char* name, double ours, double reference, const char* unit, const char* refName) {
    std::printf("%s: %.2f %s\n", name, ours, unit);
    std::printf("%s_%s: %.2f %s\n", name, refName, reference, unit);
    std::printf("%s_ratio: %.3f ours/%s\n", name, reference > 0 ? ours / reference : 0.0, refName);
}

// A chain of requests on the opening thread: each body event opens the next request.
class ChainOwner : public CKezHtmlLib {
  public:
    ChainOwner(std::string url, std::vector<double>* latencies, std::atomic<int>* running)
        : url_(std::move(url)), latencies_(latencies), running_(running) {}

    void Run(int count) {
        remaining_ = count;
        running_->fetch_add(1);
        Next();
    }

    void OnHtmlSent(int32_t, CKezHtmlNode*) override {}
    void OnHtmlLocation(int32_t, const char*, CKezHtmlNode*) override {}
    void OnHtmlBody(int32_t, const char16_t*, CKezHtmlNode*) override { Done(); }
    void OnHtmlFailed(int32_t, int32_t, const char*, CKezHtmlNode*) override {
        ++failures;
        Done();
    }
    int failures = 0;

  private:
    void Next() {
        start_ = Clock::now();
        if (!m_url.Open(kUserAgent, "POST", url_.c_str(), nullptr) || !m_url.AddHeader(kAuthorization) ||
            !m_url.AddHeader(kContentType) || !m_url.Send(0, kBody)) {
            ++failures;
            running_->fetch_sub(1);
        }
    }
    void Done() {
        if (latencies_)
            latencies_->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start_).count());
        if (--remaining_ > 0) {
            Next();
            return;
        }
        running_->fetch_sub(1);
        running_->notify_all();
    }

    std::string url_;
    std::vector<double>* latencies_;
    std::atomic<int>* running_;
    int remaining_ = 0;
    Clock::time_point start_;
};

// Runs `owners` chains of `each` requests on the opener thread and waits for them.
int RunChains(KezTest::FnThreadWebRTC& opener, const std::string& url, int owners, int each,
              std::vector<double>* latencies) {
    std::atomic<int> running{0};
    std::vector<std::unique_ptr<ChainOwner>> chains;
    opener.Call([&] {
        for (int i = 0; i < owners; ++i)
            chains.push_back(std::make_unique<ChainOwner>(url, latencies, &running));
        for (auto& c : chains) c->Run(each);
    });
    for (int r = running.load(); r > 0; r = running.load()) running.wait(r);
    int failures = 0;
    opener.Call([&] {
        for (auto& c : chains) failures += c->failures;
        chains.clear();
    });
    return failures;
}

size_t Keep(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The reference: one easy handle with the options our requests use.
struct EasyClient {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string body;
    std::string head;

    EasyClient(const std::string& url, const std::string& ca) {
        for (const char* h : {kAuthorization, kContentType, "Expect:", "Accept:"})
            headers = curl_slist_append(headers, h);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBodyUtf8);
        // As the client does for a POST: a connection of its own, not kept (the same handshake).
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Keep);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Keep);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
    }
    ~EasyClient() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
    bool Perform() {
        body.clear();
        head.clear();
        long status = 0;
        return curl_easy_perform(easy) == CURLE_OK &&
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 201;
    }
};

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string pem = KezTestHttps::SelfSignedPair("IP:127.0.0.1,DNS:localhost");
    const std::string ca = KezTestHttps::WriteTempFile("bench_ca.pem", KezTestHttps::CertificateOf(pem));
    const std::string answer =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 opus/48000/2\r\n";
    KezTestHttps::Responder server;
    if (!server.Start(pem, [&answer](const KezTestHttps::Request&) {
            return KezTestHttps::Answer(201, "Created", answer,
                                        {{"Location", "/v1/realtime/calls/rtc_bench"}});
        })) {
        std::fprintf(stderr, "the responder did not start\n");
        return 1;
    }
    const std::string url = server.Url("/v1/vector_stores/vs_bench/search");
    SetHtmlTrustFileWebRTC(ca.c_str());
    CThreadStorageMainURL::SetPeriodMs(1000);
    if (!StartHtmlClientWebRTC()) {
        std::fprintf(stderr, "the HTTPS client did not start\n");
        return 1;
    }
    KezTest::FnThreadWebRTC opener;
    opener.StartThread("xBenchOpener");

    // Warm both up (connections, sessions, caches).
    int failures = RunChains(opener, url, 1, 200, nullptr);
    EasyClient easy(url, ca);
    for (int i = 0; i < 200; ++i) failures += !easy.Perform();

    // One request at a time, the two interleaved in rounds so that both see the same
    // neighbours on a shared machine.
    constexpr int kRounds = 10;
    constexpr int kPerRound = 300;
    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < kRounds; ++round) {
        failures += RunChains(opener, url, 1, kPerRound, &ours);
        for (int i = 0; i < kPerRound; ++i) {
            const auto start = Clock::now();
            failures += !easy.Perform();
            reference.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    // What two hand-offs between threads cost here (there and back, as our requests go to the
    // HTTPS thread and their results come back): a waited post to an idle dispatcher thread.
    KezTest::FnThreadWebRTC echo;
    echo.StartThread("xBenchEcho");
    std::vector<double> handoffs;
    for (int i = 0; i < kRounds * kPerRound; ++i) {
        const auto start = Clock::now();
        echo.Call([] {});
        handoffs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    echo.StopThread();
    Print("https_request_p50", Percentile(ours, 0.5), Percentile(reference, 0.5), "us", "easy");
    Print("https_request_p95", Percentile(ours, 0.95), Percentile(reference, 0.95), "us", "easy");
    std::printf(
        "https_thread_handoff_round_trip_p50: %.2f us  (a waited post to an idle thread and back; ours "
        "makes that trip once per request, the easy interface never)\n",
        Percentile(handoffs, 0.5));

    // Several in flight.
    constexpr int kInFlight = 8;
    constexpr int kEach = 400;
    double oursRate = 0;
    double refRate = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        failures += RunChains(opener, url, kInFlight, kEach, nullptr);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        oursRate = std::max(oursRate, kInFlight * kEach / seconds);
        std::atomic<int> refFailures{0};
        start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kInFlight; ++t)
            threads.emplace_back([&] {
                EasyClient c(url, ca);
                for (int i = 0; i < kEach; ++i) refFailures += !c.Perform();
            });
        for (auto& t : threads) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        refRate = std::max(refRate, kInFlight * kEach / seconds);
        failures += refFailures.load();
    }
    std::printf(
        "# %d in flight: ours from one opening thread through the HTTPS thread, the reference with %d "
        "threads each driving its own easy handle\n",
        kInFlight, kInFlight);
    Print("https_requests_per_second_8_in_flight", oursRate, refRate, "req/s", "easy_8_threads");
    std::printf("https_failures: %d\n", failures);

    opener.StopThread();
    StopHtmlClientWebRTC();
    server.Stop();
    std::remove(ca.c_str());
    return failures == 0 ? 0 : 1;
}
