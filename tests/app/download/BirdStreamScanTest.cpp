#include "BirdStreamScan.h"

#include "BirdFile.h"
#include "BirdWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes _join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The scan of bytes given in pieces of the sizes listed, the last repeated until the bytes run out.
void _scan(BirdStreamScan& scan, const Bytes& bytes, const std::vector<size_t>& pieces) {
    size_t start = 0;
    for (size_t i = 0; start < bytes.size(); i++) {
        size_t length = std::min(pieces[std::min(i, pieces.size() - 1)], bytes.size() - start);
        scan.Take(bytes.data() + start, length);
        start += length;
    }
}

// The scan must tell what loading the file whole tells: the header test, whether it is well formed, and
// then its blocks' types, flags and lengths.
void _expect_as_loaded(const Bytes& bytes, const std::vector<size_t>& pieces, const std::string& name) {
    BirdFile loaded;
    bool wellFormed = loaded.Load(bytes.data(), bytes.size()) && loaded.wellFormed;
    BirdStreamScan scan;
    _scan(scan, bytes, pieces);
    std::string trace = name + ", pieces of " + std::to_string(pieces[0]) + (pieces.size() > 1 ? "..." : "");
    EXPECT_EQ(scan.IsBird(), BirdFile::VerifyHeader(bytes.data(), bytes.size())) << trace;
    ASSERT_EQ(scan.WellFormed(), wellFormed) << trace;
    if (!wellFormed)
        return;
    ASSERT_EQ(scan.Blocks().size(), loaded.blocks.size()) << trace;
    for (size_t i = 0; i < loaded.blocks.size(); i++) {
        EXPECT_EQ(scan.Blocks()[i].type, loaded.blocks[i].type) << trace << " block " << i;
        EXPECT_EQ(scan.Blocks()[i].flags, loaded.blocks[i].flags) << trace << " block " << i;
        EXPECT_EQ(scan.Blocks()[i].length, loaded.blocks[i].length) << trace << " block " << i;
    }
}

// Good files, files whose container does not fit itself, files cut short, corrupt or no BIRD file at all:
// each given whole, a byte at a time, cut in two at every place, and in pieces that cut the container
// anywhere, also beyond the scan's window.
TEST(BirdStreamScanTest, TellsWhatLoadingTheWholeFileTells) {
    Bytes small = BirdWriter()
                      .AddInfo(4600, "1.10.0", 0x1A2B3C4D, "Hub4")
                      .AddCode(BirdWriter::TYPE_FIRMWARE, 0x1000, BirdWriter::PatternImage(256, 1))
                      .Add(BirdWriter::TYPE_SERIAL_OFFSETS, 5, {0, 0, 0x10, 0x10, 0, 0, 0x10, 0x20})
                      .Bytes();
    Bytes good = BirdWriter::RawContainer(1, {{1, {0, 0, 0x10, 0, 7, 7}}});
    Bytes goodWithChecksum = _join(good, {1, 2, 3, 4});
    Bytes corrupt = small;
    corrupt[8] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"good", small},
        {"a block too short to use",
         BirdWriter::Wrap(_join(BirdWriter::RawContainer(1, {{0, {0, 0x10, 0}}}), {1, 2, 3, 4}))},
        {"no blocks", BirdWriter::Wrap(_join(BirdWriter::RawContainer(0, {}), {1, 2, 3, 4}))},
        {"count mismatch",
         BirdWriter::Wrap(_join(BirdWriter::RawContainer(2, {{1, {0, 0, 0x10, 0, 7}}}), {1, 2, 3, 4}))},
        {"count cut short", BirdWriter::Wrap({0, 0})},
        {"header cut inside its length", BirdWriter::Wrap(_join(BirdWriter::RawContainer(1, {}), {1, 0, 0}))},
        {"checksum missing", BirdWriter::Wrap(good)},
        {"checksum cut short", BirdWriter::Wrap(_join(good, {9, 9}))},
        {"block ending the container", BirdWriter::Wrap(_join(good, {1, 0, 0, 0, 0}))},
        {"length past the end", BirdWriter::Wrap(_join(goodWithChecksum, {1, 0, 0, 0, 9, 1, 2, 3, 4}))},
        {"length wrapping 32 bits", BirdWriter::Wrap(_join(good, {1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}))},
        {"trailing bytes in the container", BirdWriter::Wrap(_join(goodWithChecksum, {1, 2, 3}))},
        {"bytes after the stream", _join(small, {1, 2, 3})},
        {"stream cut short", Bytes(small.begin(), small.end() - 5)},
        {"corrupt stream", corrupt},
        {"header only", {'b', 'i', 'r', 'd', 1, 1}},
        {"header cut short", {'b', 'i', 'r', 'd', 1}},
        {"version byte zero", BirdWriter::Wrap(goodWithChecksum, 0x0100)},
        {"no BIRD file", {'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', 0, 1, 2}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        _expect_as_loaded(c.bytes, {c.bytes.size() + 1}, c.name);
        _expect_as_loaded(c.bytes, {1}, c.name);
        for (size_t cut = 0; cut <= c.bytes.size(); cut++)
            _expect_as_loaded(c.bytes, {cut, c.bytes.size() + 1}, c.name);
    }

    Bytes large = BirdWriter()
                      .AddInfo(7, "1.0.7", 1, "Hub")
                      .AddCode(BirdWriter::TYPE_FIRMWARE, 0x1000, BirdWriter::PatternImage(300000, 7))
                      .Add(3, 0, Bytes(1000000, 0))
                      .AddCode(BirdWriter::TYPE_LOADER, 0, BirdWriter::PatternImage(70000, 8))
                      .Bytes();
    for (size_t piece : {size_t(1), size_t(4093), size_t(65536), large.size()})
        _expect_as_loaded(large, {piece}, "large");
    _expect_as_loaded(Bytes(large.begin(), large.end() - 1), {4093}, "large cut short");
}

// A container beyond the cap is refused as loading it whole refuses it, though it compresses to little.
TEST(BirdStreamScanTest, RefusesAContainerBeyondTheCap) {
    Bytes huge = BirdWriter().Add(3, 0, Bytes(BirdFile::MAX_CONTAINER_SIZE, 0)).Bytes();
    BirdStreamScan scan;
    _scan(scan, huge, {4096});
    EXPECT_TRUE(scan.IsBird());
    EXPECT_FALSE(scan.WellFormed());
}

} // namespace
