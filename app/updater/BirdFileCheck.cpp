#include "BirdFileCheck.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why path cannot be read as a BIRD file before its container is looked at; empty when it can.
std::string _unreadable(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0)
        return std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return "it is a directory";
    if (!BirdFile::VerifyFile(path))
        return "it does not begin as a BIRD file does (\"bird\" and two version bytes)";
    return "";
}

// Loads the file at path into file; why it could not, or empty.
std::string _load(const std::string& path, BirdFile& file) {
    std::string unreadable = _unreadable(path);
    file.path = path;
    if (unreadable.empty() && !file.Load())
        unreadable = "its compressed container cannot be unpacked";
    return unreadable;
}

} // namespace

std::string BirdFileUnreadable(const std::string& path) {
    BirdFile file;
    return _load(path, file);
}

BirdFileReport CheckBirdFile(const std::string& path) {
    BirdFileReport report;
    report.path = path;
    BirdFile file;
    report.unreadable = _load(path, file);
    if (!report.unreadable.empty())
        return report;
    report.generic = file.hasSerialNumberBlock;
    report.serial = file.GetSerialNumber();
    report.model = file.GetModel();
    report.build = file.GetBuild();
    report.version = file.GetVersion();
    for (const BirdBlock& block : file.blocks) {
        const std::string kind = BirdBlockKind(block.type);
        auto counted = report.blocks.begin();
        while (counted != report.blocks.end() && counted->first != kind)
            ++counted;
        if (counted == report.blocks.end())
            report.blocks.emplace_back(kind, 1);
        else
            ++counted->second;
    }
    report.uses = {{"update", BirdFileProblem(file, BirdUse::UPDATE)},
                   {"recovery (i.MX)", BirdFileProblem(file, BirdUse::RECOVERY_IMX)},
                   {"recovery (LPC17xx)", BirdFileProblem(file, BirdUse::RECOVERY_LPC)}};
    return report;
}
