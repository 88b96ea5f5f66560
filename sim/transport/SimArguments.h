#pragma once

#include <string>

namespace qvsim {

// The number a whole option value spells in that base (0: C notation); throws std::invalid_argument
// for anything else or a value above the limit.
unsigned long SimArguments_Number(const std::string& text, int base, unsigned long limit);

} // namespace qvsim
