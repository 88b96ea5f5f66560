#ifndef UPDATER_SERVERFAILURE_H
#define UPDATER_SERVERFAILURE_H

#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"

#include <string>

// Shows a failure of the update server's: the message, with why the calling thread's last request
// failed, or the failure given, as its cause and code.
inline void ShowServerFailure(UpdaterDisplayInterface& display, const std::string& message,
                              const std::string& failure = UpdateServerRequest::LastFailure(),
                              aErr code = UpdateServerRequest::LastFailureCode()) {
    // A refusal the server gave no failure for (a build missing from its list) keeps the general code.
    display.failure(code == aErrNone ? aErr(aErrIO) : code, message, failure);
}

#endif
