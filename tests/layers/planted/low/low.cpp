/*
 * Defines Low as the value of Secret, so it returns 1.
 */
#include "low.h"

#include "secret.h"

int Low() { return Secret(); }
