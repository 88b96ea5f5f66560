#ifndef UPDATER_DEFAULTSERVER_H
#define UPDATER_DEFAULTSERVER_H

// The maker's update server, used when the command line names no other (-u). A macro so that the
// usage text can paste the address into its literal.
#define UPDATE_SERVER_HOST_PORT "ota.korvalen.com:80"
// Every update server answers at this path; -u HOST:PORT names another server by its address alone.
#define UPDATE_SERVER_SCHEME "http://"
#define UPDATE_SERVER_PATH "/cgi/u"

constexpr const char DEFAULT_SERVER_URL[] = UPDATE_SERVER_SCHEME UPDATE_SERVER_HOST_PORT UPDATE_SERVER_PATH;

#endif
