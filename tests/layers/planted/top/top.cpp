/*
 * Defines Top as the value of Secret from the internal header.
 */
#include "secret.h"

int Top() { return Secret(); }
