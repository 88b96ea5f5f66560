// Writes the starting corpus of every fuzz target into DIR/<target>/: BIRD files from the BIRD writer, the
// local update server's own answers, and the answers of well-behaved devices and boot ROMs.
// Usage: qv-fuzz-seeds DIR
#include "BirdWriter.h"
#include "BuildCatalogue.h"
#include "NXPSerial.h"
#include "ServerAnswers.h"
#include "TempDirectory.h"
#include "base64.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Same value as the update-answer target's serial. Its hex form 1A2B3C4D names the server's device
// folder and appears in the server and command-line seeds.
constexpr uint32_t SERIAL = 0x1A2B3C4D;
constexpr uint32_t LOADER_ADDRESS = 0x20000000;
constexpr uint32_t FIRMWARE_ADDRESS = 0x00010000;

// Writes each seed as the file root/target/name, creating the target's directory when needed. The
// text overload stores the string's bytes unchanged.
class Corpus {
public:
    explicit Corpus(std::string root) : root(std::move(root)) {}

    void Add(const std::string& target, const std::string& name, const Bytes& bytes) const {
        const std::string directory = root + "/" + target;
        std::filesystem::create_directories(directory);
        BirdWriter::WriteBytes(directory + "/" + name, bytes);
    }
    void Add(const std::string& target, const std::string& name, const std::string& text) const {
        Add(target, name, Bytes(text.begin(), text.end()));
    }

private:
    std::string root;
};

// Puts the byte a target reads as its choice before the rest. For example, _with(2, text) is the
// byte 2 followed by text's bytes, so the ISP target runs its case 2.
Bytes _with(uint8_t first, const std::string& rest) {
    Bytes bytes{first};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// Four writers by name, which the map iterates as generic, imx, lpc, update. Only generic gets
// serial offsets and a zero serial. Only imx gets a loader start and an encoded firmware image.
std::map<std::string, BirdWriter> _bird_files() {
    std::map<std::string, BirdWriter> files;
    files["update"]
        .AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(300, 1))
        .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, BirdWriter::PatternImage(600, 2))
        .AddInfo(120, "2.11.120", SERIAL, "USBSwitch");
    files["generic"]
        .AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(300, 3))
        .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, BirdWriter::PatternImage(600, 4))
        .AddSerialOffsets(FIRMWARE_ADDRESS + 0x40, FIRMWARE_ADDRESS + 0x80)
        .AddInfo(118, "2.11.118", 0, "USBHub3p");
    files["lpc"]
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0, BirdWriter::PatternImage(512, 5))
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x1000, BirdWriter::PatternImage(256, 6))
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0, {0, 0, 0, 0})
        .AddInfo(7, "1.0.7", SERIAL, "EtherStem");
    files["imx"]
        .AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(400, 7))
        .AddLoaderStart(LOADER_ADDRESS + 0x400)
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x60000000,
                 BirdWriter::EncodeRecoveryImage(BirdWriter::PatternImage(500, 8), {1, 2, 3, 4}))
        .AddInfo(9, "3.0.9", 0xFCECEDCB, "USBHub3c");
    return files;
}

// Each file seeds four targets: the whole file, its first size/2 bytes (a 1000-byte file gives
// 500), the bare container, and base64 text. The text is released with free.
void _bird_seeds(const Corpus& corpus) {
    for (const auto& [name, writer] : _bird_files()) {
        const Bytes file = writer.Bytes();
        corpus.Add("fuzz_bird_file", name, file);
        corpus.Add("fuzz_bird_file", name + "-cut", Bytes(file.begin(), file.begin() + file.size() / 2));
        corpus.Add("fuzz_bird_container", name, writer.Container());
        size_t length = 0;
        char* text = base64_encode(file.data(), file.size(), &length);
        corpus.Add("fuzz_base64", name, std::string(text, length));
        free(text);
    }
}

// untidy holds a comment, a padded key and value with a CRLF ending, an empty key, a line without
// '=' and an empty value.
void _settings_seeds(const Corpus& corpus) {
    corpus.Add("fuzz_settings", "device",
               "CREATED_TIME=Thu Dec 10 00:18:07 2025\nUPDATED_TIME=Thu Dec 10 00:19:07 2025\n"
               "LATEST_DOWNLOAD=120\nLATEST_TRANSFER=118\nVERBOSE=1\nSERIAL=0x1A2B3C4D\n");
    corpus.Add("fuzz_settings", "untidy", "# comment\n  KEY = value with spaces \r\n=no key\nnoequals\nA=\n");
}

// The questions as the answer target numbers them, with the parameters the server reads.
void _server_seeds(const Corpus& corpus) {
    // The bodies come from AnswerQuery over a catalogue built in a temporary directory, so each
    // seed is an answer computed by the server's own code.
    TempDirectory directory;
    // The device folder is named by the serial in hex, so sn 1A2B3C4D finds builds 118 and 120.
    const std::string device = directory / "root/1A2B3C4D";
    std::filesystem::create_directories(device);
    const std::map<std::string, BirdWriter> files = _bird_files();
    files.at("generic").Write(device + "/118.bird");
    files.at("update").Write(device + "/120.bird");
    // The fix question's fp below is this line's first four words; the line then holds the serial
    // and build 118.
    WriteWholeFile(directory / "fingerprints", "00000001 00000002 00000003 00000004 1A2B3C4D 118\n");
    WriteWholeFile(directory / "tokens", "1A2B3C4D eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl\n");
    const BuildCatalogue catalogue(directory / "root", directory / "fingerprints", directory / "tokens");
    // Index i becomes the seed's first byte, which _ask takes modulo 6. For example, index 3,
    // builds, reaches GetBuildList.
    const std::vector<std::map<std::string, std::string>> questions = {
        {{"op", "hi"}, {"rv", "2"}},
        {{"op", "qu"}, {"sn", "1A2B3C4D"}},
        {{"op", "bird"}, {"sn", "1A2B3C4D"}, {"bld", "118"}, {"fw", ""}, {"no_cal", "false"}},
        {{"op", "builds"}, {"sn", "1A2B3C4D"}},
        {{"op", "fix"}, {"fp", "00000001 00000002 00000003 00000004"}, {"brief", "true"}},
        {{"op", "ent_jwt"}, {"sn", "1A2B3C4D"}, {"json", "false"}},
    };
    for (size_t i = 0; i < questions.size(); ++i) {
        const ServerAnswer answer = AnswerQuery(catalogue, questions[i]);
        corpus.Add("fuzz_server_answers", questions[i].at("op"), _with(static_cast<uint8_t>(i), answer.body));
    }
}

void _command_line_seeds(const Corpus& corpus) {
    const std::vector<std::vector<std::string>> lines = {
        {"-U", "-d", "1A2B3C4D", "-b", "118"},
        {"-D", "-t", "TCPIP"},
        {"-G", "-d", "0x1A2B3C4D", "-u", "127.0.0.1:8080", "-i", "/tmp/store"},
        {"-N", "-s", "/dev/ttyUSB0", "-o", "57600"},
        {"-U", "-t", "RECOVER", "-s", "USB", "-f", "x.bird"},
        {"-X", "0x21", "-L", "-r", "12345678"},
        {"--help"},
    };
    // Words are joined with a NUL between them and none after the last, which is how the option
    // target splits them. For example, -D, -t, TCPIP gives 11 bytes. The program name is left out
    // because the target adds it.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string joined;
        for (const std::string& word : lines[i])
            joined += (joined.empty() ? "" : std::string(1, '\0')) + word;
        corpus.Add("fuzz_option_scan", "line" + std::to_string(i), joined);
    }
}

// The LPC boot ROM echoes each command, then answers with a return code and the command's lines.
void _isp_seeds(const Corpus& corpus) {
    // The ISP target takes the first byte modulo 10, so the bytes 0 to 6 and 8 here pick the
    // command case of the same number.
    corpus.Add("fuzz_isp_answers", "sync", _with(0, "Synchronized\r\nSynchronized\rOK\r\n14746\rOK\r\n"));
    corpus.Add("fuzz_isp_answers", "id", _with(1, "N\r0\r\n638664503\r\n1\r\n2\r\n3\r\n"));
    corpus.Add("fuzz_isp_answers", "part", _with(2, "J\r0\r\n637615927\r\n"));
    corpus.Add("fuzz_isp_answers", "version", _with(3, "K\r0\r\n4\r\n13\r\n"));
    corpus.Add("fuzz_isp_answers", "echo", _with(4, "A 0\r0\r\n0\r\n"));
    corpus.Add("fuzz_isp_answers", "erase", _with(5, "P 0 29\r0\r\nE 0 29\r9\r\n"));
    corpus.Add("fuzz_isp_answers", "copy", _with(6, "C 0 268439552 256\r0\r\n"));
    uint8_t word[4] = {1, 2, 3, 4};
    char line[64];
    NXPSerialClass::uuencode(line, word, sizeof word);
    corpus.Add("fuzz_isp_answers", "read",
               _with(0x87, "R 268439552 4\r0\r\n" + std::string(line) + "\r\n10\r\n"));
    corpus.Add("fuzz_isp_answers", "write", _with(8, "W 268439552 256\r0\r\nOK\r\n"));
}

// Each piece a length byte and the bytes a read gets: the serial transport's answer is the security word
// and the status word, the HID one the security report and the status report.
void _sdp_seeds(const Corpus& corpus) {
    // A serial piece is its length 8 and eight bytes. The HID piece is its length 70 and 70 bytes:
    // 10 given, and the rest zeros from resizing to 71.
    const Bytes serial = {8, 0x12, 0x34, 0x34, 0x12, 0xF0, 0xF0, 0xF0, 0xF0};
    Bytes hid = {70, 3, 0x12, 0x34, 0x34, 0x12, 4, 0x88, 0x88, 0x88, 0x88};
    hid.resize(71, 0);
    // The target reads bit 0 as the transport and bits 1-2 as the exchange. So 0, 2 and 4 give
    // fingerprint, loader write and start over serial, and question | 1 gives the same over HID.
    // Each seed carries three answer pieces.
    for (uint8_t question : {0, 2, 4}) {
        Bytes answers{question};
        for (int i = 0; i < 3; ++i)
            answers.insert(answers.end(), serial.begin(), serial.end());
        corpus.Add("fuzz_sdp_answers", "serial" + std::to_string(question), answers);
        answers = {static_cast<uint8_t>(question | 1)};
        for (int i = 0; i < 3; ++i)
            answers.insert(answers.end(), hid.begin(), hid.end());
        corpus.Add("fuzz_sdp_answers", "hid" + std::to_string(question), answers);
    }
}

// Address-probe answers, a heartbeat, a UEI reply and a byte-string piece, as a device sends them.
void _wire_seeds(const Corpus& corpus) {
    // The length is given because the bytes contain NULs; built from the literal alone, the string
    // would end after two bytes.
    const std::string wire("\x04\x00\x04\x00\x04\x02\x00\x00\x04\x07\x12\x05\x01\x01\x02\x03\x04"
                           "\x04\x06\x12\x05\x01\x41\x42\x00",
                           25);
    corpus.Add("fuzz_link_reader", "device", wire);
    // The packet target reads the four bytes before the wire as the expected address, command,
    // option and index.
    corpus.Add("fuzz_packets", "device", "\x04\x12\x05\x01" + wire);
    // Sharing clients' frames, each behind its size: a probe, a UEI get, a stream subscribe, a force route.
    corpus.Add("fuzz_server_frames", "client",
               Bytes{2, 173, 0, 5, 4, 3, 0x12, 0x05, 0x01, 9, 4, 7, 93, 0x81, 0, 1, 2, 3, 4, 3, 175, 1, 4});
}

// Scripts of replies (control byte, length, bytes), after the byte that picks the exchange.
void _device_seeds(const Corpus& corpus) {
    // Store slots take the low two bits as the operation and the rest as the buffer size. So 1
    // asks a slot size, 3 | 40 << 2 unloads into 40 bytes, and 2 | 4 << 2 loads 4.
    corpus.Add("fuzz_store_slots", "size", Bytes{1, 0, 2, 0x00, 0x3C});
    corpus.Add("fuzz_store_slots", "unload",
               Bytes{3 | 40 << 2, 0, 2, 0, 10, 0, 1, 7, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 0});
    corpus.Add("fuzz_store_slots", "load", Bytes{2 | 4 << 2, 0, 1, 7, 0, 1, 0x94, 0, 1, 0});
    // Factory data uses bit 0 for the direction and the rest for the size: 20 << 1 reads 20 bytes,
    // and 1 | 10 << 1 writes 10.
    corpus.Add("fuzz_factory_data", "get", Bytes{20 << 1, 0, 5, 1, 2, 3, 4, 5, 0, 0});
    corpus.Add("fuzz_factory_data", "set", Bytes{1 | 10 << 1, 0, 0, 0, 0});
    // Entity seeds use the low three bits as the exchange. So 2 gets a 32-bit value, 0 gets an
    // 8-bit one, and 6 | 10 << 3 reads a byte string into 10 bytes.
    corpus.Add("fuzz_entity_replies", "value", Bytes{2, 0, 4, 1, 2, 3, 4});
    corpus.Add("fuzz_entity_replies", "error", Bytes{0, 1, 1, 5});
    corpus.Add("fuzz_entity_replies", "bytes", Bytes{6 | 10 << 3, 2, 4, 1, 2, 3, 0x80, 0, 3, 4, 5, 0x01});
}

} // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the corpus root, is accepted; otherwise usage is printed and the exit
    // status is 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const Corpus corpus(argv[1]);
    _bird_seeds(corpus);
    _settings_seeds(corpus);
    _server_seeds(corpus);
    _command_line_seeds(corpus);
    _isp_seeds(corpus);
    _sdp_seeds(corpus);
    _wire_seeds(corpus);
    _device_seeds(corpus);
    return 0;
}
