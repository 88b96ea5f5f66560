/*
 * Tests HTTPRequest::GET and the limits it runs under, against the local server that the
 * ServerTest fixture starts (StartServer, url, server, options, Logged). The cases cover how the
 * query string is built, the status and body handed back, the receive log, a connect that never
 * completes, the text form of the limits, and refusing an https server whose certificate is
 * self-signed. Cases that shorten the limits call SetLimits with QuickLimits so that a timeout
 * arrives within the test.
 */
#include "HTTPRequest.h"
#include "ServerTestSupport.h"
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class HTTPRequestTest : public ServerTest {};

// Parameters go out sorted by key, each one followed by "&", with no URL encoding: "1%202" is sent
// as it stands. With no parameters the URL carries no "?" at all.
TEST_F(HTTPRequestTest, SendsParametersUnencodedInKeyOrderAndReturnsStatusAndBody) {
    StartServer();
    HTTPResponse bare = HTTPRequest::GET(url, {});
    EXPECT_EQ(bare.get_request(), url);
    EXPECT_EQ(server->Requests().back(), "GET /cgi/u");
    // A 400 from the server still comes back as a response holding its status and body; GET does
    // not turn it into a failure.
    EXPECT_EQ(bare.get_status(), 400);
    EXPECT_EQ(bare.get_response(), "error: unknown op\n");

    HTTPResponse response = HTTPRequest::GET(url, {{"sn", "1A"}, {"op", "hi"}, {"fp", "1%202"}});
    EXPECT_EQ(response.get_request(), url + "?fp=1%202&op=hi&sn=1A&");
    EXPECT_EQ(server->Requests().back(), "GET /cgi/u?fp=1%202&op=hi&sn=1A&");
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_EQ(response.get_response(), "ok\n");
}

TEST_F(HTTPRequestTest, LogsReceivedDataWithoutReadingPastIt) {
    StartServer();
    server->SetAnswer("hi", 200, "ok\n");
    HTTPRequest::GET(url, {{"op", "hi"}});
    std::string log = Logged();
    // Three bytes arrived; the field is padded to 100 columns and holds nothing beyond them.
    EXPECT_NE(log.find(std::string(97, ' ') + "ok\n]\nrcv_data returns 3\n"), std::string::npos) << log;
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so the
// client's connect never completes.
class FullListener {
public:
    // Binding to port zero lets the kernel pick a free port, which getsockname reads back into
    // address. A backlog of 0 keeps the accept queue as small as the kernel allows.
    FullListener() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(address.sin_port);
        // Non-blocking sockets let connect return at once while the handshake is still pending;
        // their results are not checked, because they only have to occupy the queue.
        for (int& filler : fillers) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
    }
    // The fillers are closed before the listener they are queued on.
    ~FullListener() {
        for (int filler : fillers)
            close(filler);
        close(listener);
    }
    int listener = -1;
    int fillers[2] = {-1, -1};
    uint16_t port = 0;
};

TEST_F(HTTPRequestTest, ConnectionThatIsNeverAcceptedTimesOut) {
    FullListener full;
    HTTPRequest::SetLimits(QuickLimits(500, 1));
    std::string serverUrl = "http://127.0.0.1:" + std::to_string(full.port) + "/cgi/u";
    // ping reports failure instead of waiting forever, and the log carries curl's timeout text.
    EXPECT_FALSE(UpdateServerRequest::ping(serverUrl));
    EXPECT_NE(Logged().find("ping ==> [Timeout was reached]\n"), std::string::npos);
}

// Limits come to a child process as text; anything but five positive whole numbers leaves the defaults.
TEST(HTTPRequestLimits, TextCarriesFivePositiveFigures) {
    // 1ull << 40 shows that the fifth figure holds values beyond 32 bits. The rejected texts cover
    // the wrong count of fields, zero, a negative, trailing letters, an empty field, a value past
    // 64 bits and 9223372036854775808, one past the largest signed 64-bit value.
    const HTTPRequest::Limits limits{500, 2048, 3, 4000, 1ull << 40};
    EXPECT_EQ(HTTPRequest::LimitsText(limits), "500,2048,3,4000,1099511627776");
    std::optional<HTTPRequest::Limits> parsed = HTTPRequest::ParseLimits(HTTPRequest::LimitsText(limits));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(HTTPRequest::LimitsText(*parsed), HTTPRequest::LimitsText(limits));
    for (const char* text : {"", "1,2,3,4", "1,2,3,4,5,6", "1,2,0,4,5", "1,-2,3,4,5", "1,2,3,4,5x",
                             "1,,3,4,5", "1,2,3,99999999999999999999,5", "1,2,3,9223372036854775808,5"})
        EXPECT_FALSE(HTTPRequest::ParseLimits(text)) << text;
}

// A server with a certificate that no authority signed must be refused, while the same server is
// reachable for a client that trusts the certificate.
TEST_F(HTTPRequestTest, HttpsServerWithSelfSignedCertificateIsRefused) {
    // Setting a certificate and key in options makes StartServer serve https; both files are made
    // below, inside the test's own directory.
    options.certificateFile = Path("cert.pem");
    options.privateKeyFile = Path("key.pem");
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          options.privateKeyFile + " -out " + options.certificateFile + " >/dev/null 2>&1";
    // Without a working openssl command there is no certificate, so the case is skipped instead of
    // failing.
    if (system(command.c_str()) != 0)
        GTEST_SKIP() << "the openssl command cannot make a certificate here";
    StartServer();
    ASSERT_EQ(url.rfind("https://", 0), 0u);

    // ping fails with curl's peer-verification message, which shows that the client checks the
    // certificate against its authorities.
    EXPECT_FALSE(UpdateServerRequest::ping(url));
    EXPECT_NE(
        Logged().find("ping ==> [" + std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) + "]\n"),
        std::string::npos);

    // A plain curl handle that trusts this certificate through CURLOPT_CAINFO reaches the same
    // URL, so the refusal comes from trust and not from a server that does not work.
    CURL* curl = curl_easy_init();
    std::string query = url + "?op=hi&rv=2&";
    curl_easy_setopt(curl, CURLOPT_URL, query.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.certificateFile.c_str());
    // The write callback throws the body away but returns the full byte count, since curl stops
    // the transfer when a callback returns less. The unary + turns the capture-less lambda into
    // the plain function pointer that the variadic setopt needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    CURLcode trusted = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    EXPECT_EQ(trusted, CURLE_OK) << curl_easy_strerror(trusted);
}

} // namespace
