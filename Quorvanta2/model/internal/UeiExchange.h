#ifndef QUORVANTA_UEIEXCHANGE_H
#define QUORVANTA_UEIEXCHANGE_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "UeiExchange.h is private to the device library"
#endif

#include "Link.h"

namespace Korvalen {
namespace Quorvanta {

// Sends the request (with the subindex byte when one is given) and waits for its answer: the same
// address and command, answerOption, the bare index. The wait starts from answerType, which picks its
// length for a long byte string. *answer takes the answer's value; an error answer gives the device's
// code. answer may be the request's own record.
aErr ueiExchange(Link& link, uei request, const uint8_t* subindex, uint8_t answerOption, uint32_t answerType,
                 uei* answer);

} // namespace Quorvanta
} // namespace Korvalen

#endif
