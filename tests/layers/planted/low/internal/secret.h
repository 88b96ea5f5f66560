/*
 * Defines an inline Secret returning 1 for any file that includes it.
 */
#pragma once

inline int Secret() { return 1; }
