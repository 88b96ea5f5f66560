// The client's side of the sharing server, where it fails before any server is involved.

#include "aCause.h"
#include "aStream.h"
#include "aStreamClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A loopback port that was free a moment ago and that nobody listens on.
uint16_t _closed_port() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

} // namespace

TEST(StreamClient, AServerNobodyListensForIsNamedInTheCause) {
    const uint16_t port = _closed_port();
    aStream* stream = nullptr;
    aCause_Clear();
    EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(std::string(aCause_TextFor(aErrConnection)),
              "connect to the sharing server at 127.0.0.1:" + std::to_string(port) +
                  ": nobody listens there");
}
