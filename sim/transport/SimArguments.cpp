/*
 * Parses a whole option value as an unsigned number in the base, refusing trailing text or values
 * above the limit.
 */
#include "SimArguments.h"

#include <stdexcept>

namespace qvsim {

unsigned long SimArguments_Number(const std::string& text, int base, unsigned long limit) {
    size_t used = 0;
    unsigned long value = std::stoul(text, &used, base);
    if (used != text.size() || value > limit) {
        throw std::invalid_argument(text);
    }
    return value;
}

} // namespace qvsim
