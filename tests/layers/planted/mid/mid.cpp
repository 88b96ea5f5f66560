/*
 * Defines Mid as the value of Secret from the internal header.
 */
#include "secret.h"

int Mid() { return Secret(); }
