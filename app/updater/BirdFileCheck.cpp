/*
 * Loads a BIRD file and reports either why it could not be loaded or what it holds. _unreadable
 * checks, in order, whether the file can be read, whether it is a directory, and whether its
 * header is a BIRD file's. Only then does _load unpack it. CheckBirdFile adds the file's identity,
 * counts its blocks by kind and checks three uses through BirdFileProblem.
 */
#include "BirdFileCheck.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why path cannot be read as a BIRD file before its container is looked at; none when it can.
BirdLoadProblem _unreadable(const std::string& path) {
    struct stat status {};
    // errno comes from whichever of stat or access failed, since access runs only when stat
    // succeeded.
    if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0)
        return {aError_FromSystem(errno), std::strerror(errno)};
    if (S_ISDIR(status.st_mode))
        return {aErrParam, "it is a directory"};
    if (!BirdFile::VerifyFile(path))
        return {aErrParse, "it does not begin as a BIRD file does (\"bird\" and two version bytes)"};
    return {};
}

// Loads the file at path into file; why it could not, or none.
BirdLoadProblem _load(const std::string& path, BirdFile& file) {
    BirdLoadProblem problem = _unreadable(path);
    // The path is set even when a problem was found, but Load runs only when none was.
    file.path = path;
    if (problem.cause.empty() && !file.Load())
        problem = {aErrParse, "its compressed container cannot be unpacked"};
    return problem;
}

} // namespace

BirdLoadProblem BirdFileUnreadable(const std::string& path) {
    BirdFile file;
    return _load(path, file);
}

BirdFileReport CheckBirdFile(const std::string& path) {
    BirdFileReport report;
    report.path = path;
    BirdFile file;
    const BirdLoadProblem problem = _load(path, file);
    report.unreadable = problem.cause;
    report.unreadableCode = problem.code;
    if (!report.unreadable.empty())
        return report;
    report.generic = file.hasSerialNumberBlock;
    report.serial = file.GetSerialNumber();
    report.model = file.GetModel();
    report.build = file.GetBuild();
    report.version = file.GetVersion();
    // Kinds are listed in the order they first appear, through a linear search. All unknown types
    // share one "unknown type" count.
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
