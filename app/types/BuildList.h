#ifndef UPDATER_BUILDLIST_H
#define UPDATER_BUILDLIST_H

#include <map>
#include <string>

// The builds of a device, as the update server offers them or the store holds them: build text to version
// text.
using BuildList = std::map<std::string, std::string>;

#endif
