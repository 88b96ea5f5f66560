#ifndef QUORVANTA_ADEBUGGING_H
#define QUORVANTA_ADEBUGGING_H

#include <cstdint>

// The library's own diagnostics, to standard output or to the sink a program gives them. Nothing is
// written unless the switch is on and the message's category bit is set in the level mask.
extern bool aQuorvantaDebuggingEnable;
extern uint32_t aQuorvantaDebuggingLevel;

// Category bits of aQuorvantaDebuggingLevel.
enum : uint32_t {
    aDEBUG_LINK = 0x00000001,
    aDEBUG_TRAFFIC = 0x00000002,
    aDEBUG_SERVER = 0x00000004,
    aDEBUG_MULTICAST = 0x00000008,
    aDEBUG_DISCOVERY = 0x00000010,
    aDEBUG_CLIENT = 0x00000020,
    aDEBUG_MODULE = 0x00000040,
    aDEBUG_BEACON = 0x00000200,
    aDEBUG_USB = 0x00000400,
};

// True when messages of any of the given category bits would be printed.
bool aDebugging_IsOn(uint32_t category);

// Where the messages go instead of standard output: each whole message, formatted, with its category.
// Set it before any thread of the library runs; nullptr goes back to standard output.
typedef void (*aDebuggingSink)(uint32_t category, const char* text, void* context);
void aDebugging_SetSink(aDebuggingSink sink, void* context);

// Writes the formatted message when aDebugging_IsOn(category).
void aDebugging_Printf(uint32_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
