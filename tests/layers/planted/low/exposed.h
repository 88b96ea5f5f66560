/*
 * Declares Exposed and includes secret.h, so its includers also get Secret.
 */
#pragma once

#include "secret.h"

int Exposed();
