#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "net/tls_context.h"
#include "net/tls_session.h"
#include "tests/net/tls_pump.h"

namespace {

std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/kez_tls_test_" + std::to_string(getpid()) + "_" + name;
}

std::string WriteFile(const char* name, const std::string& text) {
    std::string path = TempPath(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string Block(const std::string& pem, const char* begin) {
    size_t a = pem.find(begin);
    std::string end = std::string(begin).replace(5, 5, "END");
    size_t b = pem.find(end, a);
    return pem.substr(a, b + end.size() - a) + "\n";
}

// The default pair's key rewritten in another PEM form.
std::string RewriteKey(const std::string& pem, bool traditional, const char* passphrase) {
    BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    if (traditional)
        PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), const_cast<char*>(passphrase),
                                      int(strlen(passphrase)), nullptr, nullptr);
    char* data;
    long len = BIO_get_mem_data(out, &data);
    std::string text(data, size_t(len));
    BIO_free(out);
    EVP_PKEY_free(key);
    return text;
}

std::string OtherKeyPem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    long len = BIO_get_mem_data(out, &data);
    std::string text(data, size_t(len));
    BIO_free(out);
    EVP_PKEY_free(key);
    return text;
}

TEST(TlsCertificates, DefaultPairIsGeneratedOnceAndUsable) {
    const std::string& pem = DefaultCertificatePEM();
    ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(&pem, &DefaultCertificatePEM());
    std::string error;
    EXPECT_TRUE(CreateServerContextTLS("", &error)) << error;
}

struct CertCase {
    const char* name;
    std::string text;
    bool ok;
    const char* errorPart;  // expected in the error text
};

TEST(TlsCertificates, LoadTable) {
    const std::string pair = DefaultCertificatePEM();
    const std::string cert = Block(pair, "-----BEGIN CERTIFICATE-----");
    const std::string key = Block(pair, "-----BEGIN PRIVATE KEY-----");
    const std::string missing = TempPath("missing.pem");
    std::vector<CertCase> cases = {
        {"pem text", pair, true, ""},
        {"key before certificate", key + cert, true, ""},
        {"file holding the pair", WriteFile("pair.pem", pair), true, ""},
        {"traditional RSA key form", cert + RewriteKey(pair, true, ""), true, ""},
        {"missing file", missing, false, "cannot open certificate file"},
        {"endless file", "/dev/zero", false, "too large"},
        {"certificate without key", cert, false, "no usable private key"},
        // Never taken for a file path, whose error would repeat the text, key and all.
        {"key without certificate", key, false, "no certificate"},
        {"file of garbage", WriteFile("junk.pem", "not a certificate\n"), false, "no certificate"},
        {"key of another certificate", cert + OtherKeyPem(), false, "does not match"},
        {"encrypted key", cert + RewriteKey(pair, false, "secret"), false, "private key"},
        {"truncated certificate", cert.substr(0, cert.size() / 2) + "\n-----END CERTIFICATE-----\n" + key,
         false, "no certificate"},
    };
    for (const CertCase& c : cases) {
        std::string error;
        TlsContextPtr ctx = CreateServerContextTLS(c.text, &error);
        EXPECT_EQ(bool(ctx), c.ok) << c.name << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(error.find("PRIVATE KEY-----"), std::string::npos) << "key material in error text";
        }
    }
    std::remove(TempPath("pair.pem").c_str());
    std::remove(TempPath("junk.pem").c_str());
}

// Our client against our server over loopback: verification against a settable CA file,
// host-name and IP checks, and pipelined SIP messages framed on the other side.
class TlsLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        caFile = WriteFile("ca.pem", Block(DefaultCertificatePEM(), "-----BEGIN CERTIFICATE-----"));
        std::string error;
        server = CreateServerContextTLS("", &error);
        ASSERT_TRUE(server) << error;
        listener = tlstest::Listen(port);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override {
        SetTrustedCaFileTLS("");
        if (listener >= 0) close(listener);
        std::remove(caFile.c_str());
    }
    // Connects a client that verifies `host`, and returns once both handshakes ended.
    void Connect(tlstest::Side& c, tlstest::Side& s, const std::string& host) {
        c.fd = tlstest::ConnectTo(port);
        ASSERT_GE(c.fd, 0);
        s.fd = tlstest::AcceptWithin(listener, 5000);
        ASSERT_GE(s.fd, 0);
        std::string error;
        TlsContextPtr client = GetClientContextTLS(&error);
        ASSERT_TRUE(client) << error;
        ASSERT_TRUE(c.tls.StartClient(client, c.fd, host)) << c.tls.LastErrorText();
        ASSERT_TRUE(s.tls.StartServer(server, s.fd));
        ASSERT_TRUE(tlstest::Pump(
            {&c, &s}, [&] { return (c.established || c.Finished()) && (s.established || s.Finished()); }));
    }

    std::string caFile;
    TlsContextPtr server;
    int listener = -1;
    int port = 0;
};

TEST_F(TlsLoopback, VerifiesNameAndAddressAgainstTrustedCa) {
    struct {
        const char* host;
        bool trusted;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true, true},      {"localhost", true, true},   {"127.0.0.2", true, false},
        {"other.example", true, false}, {"localhost", false, false},  // self-signed and not trusted
    };
    for (const auto& c : cases) {
        SetTrustedCaFileTLS(c.trusted ? caFile : "");
        tlstest::Side client, srv;
        Connect(client, srv, c.host);
        EXPECT_EQ(client.established, c.ok) << c.host << ": " << client.error;
        if (!c.ok) {
            EXPECT_NE(client.error.find("certificate verification failed"), std::string::npos)
                << client.error;
        } else {
            EXPECT_EQ(client.tls.ProtocolName(), "TLSv1.3");
        }
    }
}

// Many large messages through small socket buffers: SSL_write meets a full socket again
// and again and must resume with the same buffer; every message arrives whole and in order.
TEST_F(TlsLoopback, PartialWritesKeepStreamIntact) {
    SetTrustedCaFileTLS(caFile);
    tlstest::Side client, srv;
    Connect(client, srv, "127.0.0.1");
    ASSERT_TRUE(client.established && srv.established) << client.error << srv.error;
    int small = 4096;
    setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        std::string body(4000 + i, char('a' + i % 26));
        sent.push_back("MESSAGE sip:u@127.0.0.1 SIP/2.0\r\nCSeq: " + std::to_string(i) +
                       " MESSAGE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(client.queue.Push(sent.back().data(), sent.back().size()));
    }
    client.Step();
    EXPECT_FALSE(client.queue.Empty()) << "the socket took everything at once; nothing was partial";
    ASSERT_TRUE(tlstest::Pump({&client, &srv}, [&] {
        return srv.messages.size() == sent.size() || srv.Finished();
    })) << srv.error;
    EXPECT_EQ(srv.messages, sent);
}

TEST_F(TlsLoopback, PeerCloseIsReported) {
    SetTrustedCaFileTLS(caFile);
    tlstest::Side client, srv;
    Connect(client, srv, "localhost");
    ASSERT_TRUE(client.established && srv.established);
    client.tls.Free();
    close(client.fd);
    client.fd = -1;
    ASSERT_TRUE(tlstest::Pump({&srv}, [&] { return srv.Finished(); }));
    EXPECT_TRUE(srv.closed) << srv.error;
}

// Writing TLS records to a peer that reset the connection fails cleanly; the record layer
// must not raise SIGPIPE (which would end this test process).
TEST_F(TlsLoopback, WriteToResetPeerFailsWithoutSignal) {
    SetTrustedCaFileTLS(caFile);
    tlstest::Side client, srv;
    Connect(client, srv, "localhost");
    ASSERT_TRUE(client.established && srv.established);
    linger hard{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(client.fd);  // RST
    client.fd = -1;
    std::string chunk(16384, 'r');
    ETlsStep last = ETlsStep::Done;
    for (int i = 0; i < 200 && last != ETlsStep::Failed; ++i) {
        ASSERT_TRUE(srv.queue.Push(chunk.data(), chunk.size()));
        last = srv.tls.Flush(srv.queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(last, ETlsStep::Failed);
}

TEST(TlsSendQueue, BoundedAndOrdered) {
    CStreamSendQueue q(10);
    EXPECT_TRUE(q.Push("abcd", 4));
    EXPECT_TRUE(q.Push("efghij", 6));
    EXPECT_FALSE(q.Push("k", 1));
    EXPECT_EQ(q.Bytes(), 10u);
    const char* front = q.FrontData();
    q.Advance(2);
    EXPECT_EQ(std::string(q.FrontData(), q.FrontSize()), "cd");
    EXPECT_EQ(q.FrontData(), front + 2);
    q.Advance(2);
    EXPECT_EQ(std::string(q.FrontData(), q.FrontSize()), "efghij");
    EXPECT_TRUE(q.Push("k", 1));
    EXPECT_FALSE(q.Push(std::string(10, 'x').data(), 10));
}

// A write to a connection the peer has reset fails with an error and never raises SIGPIPE
// (which would end the test process).
TEST(TlsSendQueue, WriteToResetPeerFailsWithoutSignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    CStreamSendQueue q;
    ASSERT_TRUE(q.Push("hello", 5));
    int err = 0;
    EXPECT_EQ(q.FlushToSocket(sv[0], &err), EStreamFlush::Failed);
    EXPECT_EQ(err, EPIPE);
    close(sv[0]);
}

}  // namespace
