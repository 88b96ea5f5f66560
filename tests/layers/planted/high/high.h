/*
 * Declares High and includes low.h, so its includers also see Low.
 */
#pragma once

#include "low.h"

int High();
