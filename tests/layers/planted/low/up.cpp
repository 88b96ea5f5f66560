/*
 * Defines Up as High, including high.h from within the low directory.
 */
#include "high.h"

int Up() { return High(); }
