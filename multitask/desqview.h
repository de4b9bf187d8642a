// Cooperation with the DESQview multitasker through an interrupt port:
// detection and registration at start, a one-second timer per waiting pass,
// and leaving the interface at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Registers in and out of an interrupt call. A far pointer pushed on the stack
// has no meaning in this address space, so the bytes it names travel beside
// the registers in data/data_size; the pushed segment and offset words are 0.
struct IntRegs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, es = 0;
    const uint8_t* data = nullptr;
    std::size_t data_size = 0;
};
// An interrupt port. The stack holds 16-bit words, its top at the back: the
// caller pushes parameters before the call and takes results off after it.
struct IntPort {
    // Issues interrupt number intno with regs; may change regs and stack.
    void (*call)(void* ctx, int intno, IntRegs& regs, std::vector<uint16_t>& stack) = nullptr;
    void* ctx = nullptr;
};

// The program's link to DESQview. The default port (also when port.call is
// null) leaves every register as it was, so detection finds BX still 0: no
// DESQview.
struct Desqview {
    IntPort port;
    uint16_t version = 0;     // major in the high byte; 0 = absent
    uint32_t api_object = 0;  // the interface object, 0 = none
};

// Detects DESQview and registers with it; returns the version, 0 = absent.
uint16_t dv_init(Desqview& dv);
// Gives one second away through a DESQview timer (create, set, wait, free).
void dv_pause(Desqview& dv);
// Leaves the interface and frees the interface object; returns 0.
int dv_exit(Desqview& dv);
