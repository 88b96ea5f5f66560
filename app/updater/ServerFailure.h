#ifndef UPDATER_SERVERFAILURE_H
#define UPDATER_SERVERFAILURE_H

#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"

#include <string>

// Shows a failure of the update server's: the message, with why the calling thread's last request
// failed as its cause and code.
inline void ShowServerFailure(UpdaterDisplayInterface& display, const std::string& message,
                              const std::string& failure = UpdateServerRequest::LastFailure()) {
    display.failure(UpdateServerRequest::FailureCode(failure), message, failure);
}

#endif
