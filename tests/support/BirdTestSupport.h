/*
 * A gtest fixture that gives each test its own temporary directory, with helpers to build paths in
 * it and to write or read whole files as raw bytes. For the length of the test, the diagnostic log
 * goes to an anonymous temporary file, and Logged empties that file each time it is called.
 */
#ifndef TESTS_BIRDTESTSUPPORT_H
#define TESTS_BIRDTESTSUPPORT_H

#include "Log.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// A fresh temporary directory and a capture of the diagnostic log with every package switched on.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = tmpfile();
        Log::SetOutput(capture);
        Log::package_bitmask = 0xFFFFFFFF;
    }
    void TearDown() override {
        // The log is pointed away from the capture before fclose, so nothing writes to the closed
        // stream.
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        fclose(capture);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string WriteRaw(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Path(name);
    }

    static std::vector<uint8_t> ReadRaw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Everything logged since the last call.
    std::string Logged() {
        fflush(capture);
        std::string text;
        rewind(capture);
        for (int c; (c = fgetc(capture)) != EOF;)
            text += static_cast<char>(c);
        rewind(capture);
        // After the rewind, truncating to zero leaves an empty file at offset 0, so the next
        // output starts a fresh capture.
        if (ftruncate(fileno(capture), 0) != 0)
            ADD_FAILURE() << "cannot clear the log capture";
        return text;
    }

    TempDirectory temp;
    // Uses temp, which is declared just above and so is constructed first.
    std::string dir = temp.Path();
    FILE* capture = nullptr;
};

#endif
