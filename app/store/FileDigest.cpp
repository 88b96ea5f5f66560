/*
 * Computes a file's SHA-256 by streaming it through an OpenSSL digest context in 64 KiB reads,
 * then renders the digest as lower-case hex. Each failure puts its reason in cause and returns
 * empty text.
 */
#include "FileDigest.h"

#include "ScopedDescriptor.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr size_t READ_SIZE = 64 * 1024;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::string FileSha256(const std::string& path, std::string& cause) {
    const ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        cause = "open " + path + ": " + std::strerror(errno);
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        cause = "the SHA-256 digest is not available";
        return {};
    }
    // The buffer is on the stack, so READ_SIZE also bounds this function's stack use.
    unsigned char buffer[READ_SIZE];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        // A read cut short by a signal before any byte arrived is retried rather than reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            cause = "read " + path + ": " + std::strerror(errno);
            return {};
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 length comes back as 32, so the loop below gives 64 digits; hex holds two digits
    // and the terminator.
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}
