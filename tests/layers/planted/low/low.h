/*
 * Declares Low, pulling in no other header of its own.
 */
#pragma once

int Low();
