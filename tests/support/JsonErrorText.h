#ifndef TESTS_JSONERRORTEXT_H
#define TESTS_JSONERRORTEXT_H

#include <nlohmann/json.hpp>

#include <string>

// A document's error object as the console line that showed it: "message (cause)", or the message alone.
template <typename Json> std::string JsonErrorText(const Json& error) {
    const std::string message = error.value("message", "");
    const std::string cause = error.value("cause", "");
    return cause.empty() ? message : message + " (" + cause + ")";
}

#endif
