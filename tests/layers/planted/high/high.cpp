/*
 * Defines High as Low plus Secret, and includes both mutually including ring headers.
 */
#include "high.h"

#include "ring_a.h"
#include "secret.h"

int High() { return Low() + Secret(); }
